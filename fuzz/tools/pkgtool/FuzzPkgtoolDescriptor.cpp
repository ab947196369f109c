// A package descriptor (deployment.xml) as the package tool reads it: loaded
// for the directories of a pack (`loadXml`, `getDeploymentValue`), parsed for
// the package's name, version and directories (`descriptorParse`) and
// validated against the built-in schema (`validateSchema`). A descriptor the
// schema accepts must be one the other two readers take too: pack and
// validate never disagree about a valid descriptor. libFuzzer mutates the
// inputs as XML, with the schema's element names and values, and writes
// descriptors of internal and nested entities.
#include "KDToolXmlConfig.h"
#include "XmlMutator.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>
#include <QtXml/QDomDocument>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <unistd.h>

void kdToolInitResources();

namespace
{
QTemporaryDir* work = nullptr;

const char Descriptor[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<package version="2.0" xmlns="http://www.kovo.example/server/deployment-descriptor/1.0">
  <type>application</type>
  <name>shop</name>
  <summary>shop</summary>
  <version><release>1.0</release></version>
  <appdir>data</appdir>
  <docroot>data</docroot>
  <scriptsdir>scripts</scriptsdir>
  <persistentresources><resource>uploads</resource></persistentresources>
</package>
)";

/// A descriptor whose document type declares internal entities, each text
/// of the vocabulary repeated or references to others (mostly earlier ones,
/// so nested; now and then a later one or itself), and whose name refers to
/// them, once or many times: the readers' bounds on what entities expand to
/// get inputs on both sides of them. Empty when it does not fit.
QByteArray withEntities(unsigned seed, const xmlmutator::Vocabulary& words, size_t maxSize)
{
    std::mt19937 random(seed);
    const auto pick = [&random](int n) { return n > 0 ? int(random() % unsigned(n)) : 0; };
    const int count = 1 + pick(6);
    QByteArray declarations;
    for (int i = 0; i < count; ++i) {
        QByteArray value;
        if (i == 0 || pick(3) == 0) {
            value = words.texts[size_t(pick(int(words.texts.size())))].toUtf8().repeated(1 + pick(pick(2) ? 10 : 5000));
        } else {
            const int references = 1 + pick(12);
            for (int r = 0; r < references; ++r)
                value += "&e" + QByteArray::number(pick(10) ? pick(i) : pick(count)) + ';';
        }
        declarations += "<!ENTITY e" + QByteArray::number(i) + " \"" + value + "\">\n";
    }
    const QByteArray reference = "&e" + QByteArray::number(pick(4) ? count - 1 : pick(count)) + ';';
    QByteArray document(Descriptor);
    document.replace("<name>shop</name>", "<name>" + reference.repeated(1 + pick(pick(2) ? 3 : 400)) + "</name>");
    document.insert(document.indexOf('\n') + 1, "<!DOCTYPE package [\n" + declarations + "]>\n");
    return size_t(document.size()) <= maxSize ? document : QByteArray();
}

/// Whether the text may make the validating reader fetch something (an
/// external subset or entity, a schema named by the document): the fuzzer
/// must stay off the network and away from device files.
bool namesOutsideResources(const QByteArray& bytes)
{
    QByteArray text = bytes;
    text.replace('\0', QByteArray()).replace("\xfe\xff", QByteArray()).replace("\xff\xfe", QByteArray());
    text = text.toLower();
    return (text.contains("<!") && (text.contains("system") || text.contains("public")))
           || text.contains("schemalocation") || text.contains("xinclude");
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Where the process may have a network of its own, it has none at all.
    ::unshare(CLONE_NEWNET);
    kdToolInitResources();
    work = new QTemporaryDir;
    // The tool's results go to standard output: not the fuzzer's business.
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::close(devnull);
    }
    return work->isValid() ? 0 : 1;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    static const xmlmutator::Vocabulary words = [] {
        xmlmutator::Vocabulary vocabulary;
        for (const char* name :
             {"package", "type", "name", "summary", "description", "version", "release", "api", "releasedate", "eula",
              "appdir", "libdir", "docroot", "scriptsdir", "healthcheck", "icon", "updateurl", "dependencies", "required",
              "conflicts", "php", "min", "max", "exclude", "extension", "directive", "library", "kovoserver",
              "kovocomponent", "kovoframework", "parameters", "parameter", "defaultvalue", "validation", "enums", "enum",
              "persistentresources", "resource", "variables", "variable", "value", "isHiddenIf", "equals"})
            vocabulary.elements.push_back(QString::fromLatin1(name));
        for (const char* name : {"id", "display", "required", "type", "readonly", "version", "xmlns", "name", "identical",
                                 "versionRange", "namedRange"})
            vocabulary.attributes.push_back(QString::fromLatin1(name));
        for (const char* text :
             {"", "application", "library", "1.0", "0.1.2-beta", "data", "scripts", "../up", "/abs", "a/../..", ".",
              "true", "false", "string", "password", "choice", "checkbox", "email", "hostname", "number", "preserve",
              "http://www.kovo.example/server/deployment-descriptor/1.0", "2.0", "1", "\xc3\xa9t\xc3\xa9", "x y",
              "&amp;", "]]>", "\t"})
            vocabulary.texts.push_back(QString::fromUtf8(text));
        vocabulary.document = QByteArray(Descriptor);
        return vocabulary;
    }();
    // One in four: a descriptor of internal and nested entities.
    if (seed % 4 == 0) {
        const QByteArray document = withEntities(seed / 4, words, maxSize);
        if (!document.isEmpty()) {
            std::memcpy(data, document.constData(), size_t(document.size()));
            return size_t(document.size());
        }
    }
    return xmlmutator::mutate(data, size, maxSize, seed, words);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    if (namesOutsideResources(bytes))
        return 0;
    const QString path = work->filePath(QStringLiteral("deployment.xml"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            std::abort();
    }

    QDomDocument document;
    const bool loaded = KDToolXmlConfig::loadXml(path, document);
    if (loaded) {
        for (const char* key : {"appdir", "libdir", "scriptsdir", "name"})
            KDToolXmlConfig::getDeploymentValue(document, QString::fromLatin1(key));
    }
    QVariantMap values;
    QFile device(path);
    const bool parsed = KDToolXmlConfig::descriptorParse(values, device);
    device.close();
    const bool valid = KDToolXmlConfig::validateSchema(path, QString::fromLatin1(KDToolXmlConfig::BUILTIN_SCHEMA));
    if (valid && (!loaded || !parsed)) {
        std::fprintf(stderr, "a valid descriptor that the tool cannot %s\n", loaded ? "parse" : "load");
        std::abort();
    }
    return 0;
}
