#ifndef FUZZPHPVALUE_H
#define FUZZPHPVALUE_H

// PHP values in their serialize() text, for the targets whose readers take
// values from outside (stored cache entries, superglobals, backtrace frames).
// The mutator reads the text as a tree (leniently: string lengths and element
// counts are recounted on writing), changes one node (a scalar's bytes, a new
// element, a wrapped or removed one, a back-reference, another class), and
// writes it back with every length right, so most inputs are values the
// reader takes in full; now and then it mutates the bytes as they are, so the
// reader's refusals are tried too.

#include "FuzzFields.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <random>
#include <vector>

namespace FuzzPhpValue
{
struct Node
{
    char kind = 'N'; // N b i d s a O R r
    QByteArray text; // the scalar's text, the string's bytes, the class name
    std::vector<std::pair<Node, Node>> items; // keys and values of a and O
};

class Reader
{
public:
    explicit Reader(const QByteArray& text) : _text(text) {}

    bool value(Node& out, int depth)
    {
        if (depth > 64 || _at + 1 >= _text.size())
            return false;
        out.kind = _text.at(_at);
        if (out.kind == 'N')
            return _text.at(_at + 1) == ';' ? (_at += 2, true) : false;
        if (_text.at(_at + 1) != ':')
            return false;
        _at += 2;
        switch (out.kind) {
        case 'b':
        case 'i':
        case 'd':
        case 'R':
        case 'r':
            return until(';', out.text);
        case 's':
        case 'S':
            return string(out.text);
        case 'a':
            return skipCount() && items(out, depth);
        case 'O': {
            return string(out.text, ':') && skipCount() && items(out, depth);
        }
        default:
            return false;
        }
    }

private:
    bool until(char end, QByteArray& out)
    {
        const int at = _text.indexOf(end, _at);
        if (at < 0)
            return false;
        out = _text.mid(_at, at - _at);
        _at = at + 1;
        return true;
    }
    // `<n>:"bytes"` and the end character; the bytes are taken by the length
    // when it fits, else up to the next quote and end.
    bool string(QByteArray& out, char end = ';')
    {
        QByteArray length;
        if (!until(':', length) || _at >= _text.size() || _text.at(_at) != '"')
            return false;
        ++_at;
        bool ok = false;
        const int n = length.toInt(&ok);
        if (ok && n >= 0 && _at + n + 1 < _text.size() && _text.at(_at + n) == '"' && _text.at(_at + n + 1) == end) {
            out = _text.mid(_at, n);
            _at += n + 2;
            return true;
        }
        const int close = _text.indexOf(QByteArray("\"") + end, _at);
        if (close < 0)
            return false;
        out = _text.mid(_at, close - _at);
        _at = close + 2;
        return true;
    }
    bool skipCount()
    {
        QByteArray count;
        if (!until(':', count) || _at >= _text.size() || _text.at(_at) != '{')
            return false;
        ++_at;
        return true;
    }
    bool items(Node& out, int depth)
    {
        while (_at < _text.size() && _text.at(_at) != '}') {
            std::pair<Node, Node> item;
            if (!value(item.first, depth + 1) || !value(item.second, depth + 1))
                return false;
            out.items.push_back(std::move(item));
        }
        if (_at >= _text.size())
            return false;
        ++_at;
        return true;
    }

    const QByteArray& _text;
    int _at = 0;
};

inline void write(const Node& node, QByteArray& out)
{
    switch (node.kind) {
    case 'N':
        out += "N;";
        return;
    case 's':
    case 'S':
        out += node.kind + QByteArray(":") + QByteArray::number(node.text.size()) + ":\"" + node.text + "\";";
        return;
    case 'a':
    case 'O':
        if (node.kind == 'a')
            out += "a:";
        else
            out += "O:" + QByteArray::number(node.text.size()) + ":\"" + node.text + "\":";
        out += QByteArray::number(qulonglong(node.items.size())) + ":{";
        for (const auto& item : node.items) {
            write(item.first, out);
            write(item.second, out);
        }
        out += '}';
        return;
    default:
        out += node.kind + QByteArray(":") + node.text + ';';
        return;
    }
}

inline QByteArray text(const Node& node)
{
    QByteArray out;
    write(node, out);
    return out;
}

inline QByteArray pick(std::mt19937& random, std::initializer_list<const char*> choices)
{
    const auto* begin = choices.begin();
    return QByteArray(begin[random() % choices.size()]);
}

inline Node scalar(std::mt19937& random)
{
    Node node;
    switch (random() % 6) {
    case 0:
        node.kind = 'N';
        break;
    case 1:
        node.kind = 'b';
        node.text = random() % 2 ? "1" : "0";
        break;
    case 2:
        node.kind = 'i';
        node.text = pick(random, {"0", "1", "-1", "42", "9223372036854775807", "-9223372036854775808",
                                  "9223372036854775808", "2147483648", "-2147483649", "+7"});
        break;
    case 3:
        node.kind = 'd';
        node.text = pick(random, {"0.5", "-0", "1.0E+25", "1e308", "4.9e-324", "INF", "-INF", "NAN", "3"});
        break;
    default:
        node.kind = 's';
        node.text = pick(random, {"", "a", "0", "12", "name", "value", "op", "class", "function", "file", "line",
                                  "args", "password", "user", "Content-Type", "text/html; charset=utf-8",
                                  "a=1&b=2", "\xc3\xa9t\xc3\xa9", "x\0y"});
        break;
    }
    return node;
}

inline Node randomNode(std::mt19937& random, int depth)
{
    if (depth > 2 || random() % 3 != 0)
        return scalar(random);
    Node node;
    node.kind = random() % 4 == 0 ? 'O' : 'a';
    if (node.kind == 'O')
        node.text = pick(random, {"stdClass", "ArrayObject", "Unknown\\Cls", "Exception"});
    const unsigned count = random() % 4;
    for (unsigned i = 0; i < count; ++i) {
        Node key;
        if (node.kind == 'a' && random() % 2) {
            key.kind = 'i';
            key.text = QByteArray::number(int(random() % 5));
        } else {
            key = scalar(random);
            key.kind = 's';
        }
        node.items.emplace_back(key, randomNode(random, depth + 1));
    }
    return node;
}

inline void collect(Node& node, std::vector<Node*>& all)
{
    all.push_back(&node);
    for (auto& item : node.items) {
        all.push_back(&item.first);
        collect(item.second, all);
    }
}

/// One change to the tree (see the file's head).
inline void mutateTree(Node& root, std::mt19937& random)
{
    std::vector<Node*> all;
    collect(root, all);
    Node& node = *all.at(random() % all.size());
    switch (random() % 8) {
    case 0: { // the scalar's own bytes
        if (node.kind == 'a' || node.kind == 'O' || node.kind == 'N') {
            node = scalar(random);
            break;
        }
        if (LLVMFuzzerMutate) {
            node.text = FuzzFields::mutateBytes(node.text, size_t(node.text.size()) + 16, random);
        } else {
            node.text += char('0' + random() % 10);
        }
        break;
    }
    case 1:
        node = randomNode(random, 1);
        break;
    case 2: { // a new element
        if (node.kind != 'a' && node.kind != 'O')
            break;
        Node key = scalar(random);
        if (key.kind != 'i' && key.kind != 's')
            key.kind = 's';
        node.items.emplace_back(key, randomNode(random, 1));
        break;
    }
    case 3:
        if (!node.items.empty())
            node.items.erase(node.items.begin() + long(random() % node.items.size()));
        break;
    case 4: { // wrapped in an array
        Node wrapper;
        wrapper.kind = 'a';
        Node key;
        key.kind = 'i';
        key.text = "0";
        wrapper.items.emplace_back(key, node);
        node = wrapper;
        break;
    }
    case 5:
        node.kind = random() % 2 ? 'R' : 'r';
        node.text = QByteArray::number(int(random() % (all.size() + 2)));
        node.items.clear();
        break;
    case 6: { // a copy of another subtree as a new element
        Node& other = *all.at(random() % all.size());
        if (&other == &node || (node.kind != 'a' && node.kind != 'O'))
            break;
        Node key;
        key.kind = 'i';
        key.text = QByteArray::number(qulonglong(node.items.size()) + 7);
        Node copy = other;
        node.items.emplace_back(key, copy);
        break;
    }
    default: // another container kind or class
        if (node.kind == 'a') {
            node.kind = 'O';
            node.text = pick(random, {"stdClass", "ArrayObject", "Unknown\\Cls", "Exception"});
        } else if (node.kind == 'O') {
            node.kind = 'a';
            node.text.clear();
        } else {
            node.kind = pick(random, {"s", "i", "d", "b", "S"}).at(0);
        }
        break;
    }
}

/// The value as the request host's scripts pass one (JSON: a list for keys
/// 0 to n-1, else an object; doubles marked; back-references are null).
inline QJsonValue toJson(const Node& node)
{
    switch (node.kind) {
    case 'b':
        return node.text == "1";
    case 'i':
        return double(node.text.toLongLong());
    case 'd':
        return QJsonObject{{QStringLiteral("$float"), node.text.toDouble()}};
    case 's':
    case 'S':
        return QString::fromUtf8(node.text.constData(), node.text.size());
    case 'a':
    case 'O': {
        bool list = true;
        for (size_t i = 0; i < node.items.size() && list; ++i)
            list = node.items[i].first.kind == 'i' && node.items[i].first.text == QByteArray::number(qulonglong(i));
        if (list && !node.items.empty()) {
            QJsonArray out;
            for (const auto& item : node.items)
                out.append(toJson(item.second));
            return out;
        }
        QJsonObject out;
        for (const auto& item : node.items)
            out.insert(QString::fromUtf8(item.first.text.constData(), item.first.text.size()), toJson(item.second));
        return out;
    }
    default:
        return QJsonValue();
    }
}

/// The value of a serialized text as JSON (null when the text is not one).
inline QJsonValue jsonOf(const QByteArray& serialized)
{
    Node root;
    Reader reader(serialized);
    return reader.value(root, 0) ? toJson(root) : QJsonValue();
}

/// A field mutator (see FuzzFields) for a serialized value.
inline QByteArray mutateText(const QByteArray& field, size_t maxSize, std::mt19937& random)
{
    if (random() % 4 == 0)
        return FuzzFields::mutateBytes(field, maxSize, random);
    Node root;
    Reader reader(field);
    if (!reader.value(root, 0))
        root = randomNode(random, 0);
    const unsigned changes = 1 + random() % 3;
    for (unsigned i = 0; i < changes; ++i)
        mutateTree(root, random);
    QByteArray out = text(root);
    if (size_t(out.size()) > maxSize)
        return field;
    return out;
}
} // namespace FuzzPhpValue

#endif // FUZZPHPVALUE_H
