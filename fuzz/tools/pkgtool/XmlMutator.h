#ifndef XMLMUTATOR_H
#define XMLMUTATOR_H

// A structure-aware mutator for inputs that are XML documents, such as
// package descriptors: it reads the input as a tree and changes one thing of
// it (an element's name or text, from lists that matter to the reader under
// test or byte by byte; an attribute; an element copied, dropped, added,
// moved or wrapped; the document's encoding), then writes the document again,
// so that the readers get well-formed descriptors that differ in what they
// mean and not only bytes their parser refuses. An input that is no XML is
// mutated byte by byte, or replaced by the given document.
#include <QtCore/QTextCodec>
#include <QtXml/QDomDocument>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" __attribute__((weak)) size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace xmlmutator
{
struct Vocabulary {
    std::vector<QString> elements;
    std::vector<QString> attributes;
    std::vector<QString> texts;
    /// A valid document to start from when the input is no XML.
    QByteArray document;
};

/// Documents larger or deeper than this are only mutated byte by byte: the
/// tree's reader and writer recurse.
const int MaxElements = 2000;
const int MaxDepth = 100;

inline size_t bytewise(uint8_t* data, size_t size, size_t maxSize)
{
    return LLVMFuzzerMutate ? LLVMFuzzerMutate(data, size, maxSize) : size;
}

inline QString mutatedText(const QString& text, size_t maxSize)
{
    QByteArray bytes = text.toUtf8().left(int(maxSize));
    const int kept = bytes.size();
    bytes.resize(int(maxSize));
    const size_t size = bytewise(reinterpret_cast<uint8_t*>(bytes.data()), size_t(kept), maxSize);
    return QString::fromUtf8(bytes.constData(), int(size));
}

inline int depthOf(QDomNode node)
{
    int depth = 0;
    for (; !node.isNull(); node = node.parentNode())
        ++depth;
    return depth;
}

inline size_t mutate(uint8_t* data, size_t size, size_t maxSize, unsigned seed, const Vocabulary& words)
{
    std::minstd_rand random(seed);
    const auto pick = [&random](size_t n) { return n ? size_t(random() % n) : 0; };
    const auto some = [&](const std::vector<QString>& list) { return list.empty() ? QString() : list[pick(list.size())]; };

    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    if (input.count('<') > MaxElements)
        return bytewise(data, size, maxSize);
    QDomDocument document;
    if (!document.setContent(input, false)) {
        if (pick(4) != 0 || !document.setContent(words.document, false))
            return bytewise(data, size, maxSize);
    }
    // Every element, without recursion.
    std::vector<QDomElement> elements;
    std::vector<QDomNode> pending{document.documentElement()};
    while (!pending.empty() && int(elements.size()) < MaxElements) {
        QDomNode node = pending.back();
        pending.pop_back();
        if (!node.isElement())
            continue;
        elements.push_back(node.toElement());
        for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
            pending.push_back(child);
    }
    int deepest = 0;
    for (const QDomElement& each : elements)
        deepest = std::max(deepest, depthOf(each));
    if (elements.empty() || deepest > MaxDepth)
        return bytewise(data, size, maxSize);

    QDomElement element = elements[pick(elements.size())];
    const bool root = element == document.documentElement();
    QTextCodec* codec = nullptr;
    switch (pick(10)) {
    case 0:
        element.setTagName(some(words.elements));
        break;
    case 1: { // the element's text
        QString text = pick(2) ? some(words.texts) : mutatedText(element.text(), 256);
        while (!element.firstChild().isNull())
            element.removeChild(element.firstChild());
        element.appendChild(document.createTextNode(text));
        break;
    }
    case 2:
        if (!root)
            element.parentNode().insertAfter(element.cloneNode(true), element);
        break;
    case 3:
        if (!root)
            element.parentNode().removeChild(element);
        break;
    case 4: {
        QDomElement child = document.createElement(some(words.elements));
        child.appendChild(document.createTextNode(some(words.texts)));
        element.appendChild(child);
        break;
    }
    case 5:
        element.setAttribute(some(words.attributes), pick(2) ? some(words.texts) : mutatedText(QString(), 32));
        break;
    case 6: { // moved below another element that is not inside it
        QDomElement target = elements[pick(elements.size())];
        bool inside = false;
        for (QDomNode node = target; !node.isNull(); node = node.parentNode())
            inside = inside || node == element;
        if (!root && !inside)
            target.appendChild(element);
        break;
    }
    case 7: // wrapped in a new element
        if (!root) {
            QDomElement wrapper = document.createElement(some(words.elements));
            element.parentNode().replaceChild(wrapper, element);
            wrapper.appendChild(element);
        }
        break;
    case 8: { // a text node's bytes
        for (QDomNode child = element.firstChild(); !child.isNull(); child = child.nextSibling()) {
            if (child.isText()) {
                child.setNodeValue(mutatedText(child.nodeValue(), 512));
                break;
            }
        }
        break;
    }
    default: { // another encoding, declared
        static const char* const encodings[] = {"UTF-8", "ISO-8859-1", "UTF-16", "UTF-16LE", "windows-1252"};
        codec = QTextCodec::codecForName(encodings[pick(sizeof encodings / sizeof encodings[0])]);
        break;
    }
    }

    QByteArray bytes;
    if (codec) {
        for (QDomNode node = document.firstChild(); !node.isNull(); node = node.nextSibling())
            if (node.isProcessingInstruction())
                document.removeChild(node);
        const QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>\n").arg(QString::fromLatin1(codec->name()))
                             + document.toString(pick(2) ? -1 : 2);
        bytes = codec->fromUnicode(text);
    } else {
        bytes = document.toByteArray(pick(2) ? -1 : 2);
    }
    if (bytes.isEmpty() || size_t(bytes.size()) > maxSize)
        return bytewise(data, size, maxSize);
    std::memcpy(data, bytes.constData(), size_t(bytes.size()));
    return size_t(bytes.size());
}
} // namespace xmlmutator

#endif // XMLMUTATOR_H
