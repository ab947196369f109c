#include "KDToolXmlConfig.h"

#include "KDEntityExpansion.h"
#include "KDParserErrorHandler.h"
#include "KDToolMessage.h"
#include "KXmlNestingCheck.h"

#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtXml/QDomDocument>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include <cstdio>
#include <memory>

const char* const KDToolXmlConfig::NAMESPACE_URI = "http://www.kovo.example/server/deployment-descriptor/1.0";
const char* const KDToolXmlConfig::BUILTIN_SCHEMA = ":/xml/deployment.xsd";

XERCES_CPP_NAMESPACE_USE

namespace
{
QString fromXerces(const XMLCh* text)
{
    return text ? QString::fromUtf16(reinterpret_cast<const ushort*>(text)) : QString();
}

/// A text in Xerces' own encoding, freed with the object.
class XercesText
{
public:
    explicit XercesText(const QString& text) : _text(XMLString::transcode(text.toUtf8().constData())) {}
    ~XercesText() { XMLString::release(&_text); }
    XercesText(const XercesText&) = delete;
    XercesText& operator=(const XercesText&) = delete;
    const XMLCh* get() const { return _text; }

private:
    XMLCh* _text;
};

/// Every external entity, document type and schema a descriptor names
/// reads as empty, as pack's and the deployment daemon's readers read
/// them: validation opens no file or address that a descriptor gives, so a
/// package can neither block it on a FIFO nor send a file of the user's
/// elsewhere by naming it in an address, and the bound's count before it
/// sees every declaration.
class NothingExternal : public EntityResolver
{
public:
    InputSource* resolveEntity(const XMLCh* const, const XMLCh* const systemId) override
    {
        static const XMLByte nothing = 0;
        return new MemBufInputSource(&nothing, 0, systemId ? systemId : XMLUni::fgZeroLenString, false);
    }
};

/// The element whose tag is open at or before (line, column) of the file:
/// parse errors name the place, this names the element too.
QString elementAt(const QString& path, qint64 line, qint64 column)
{
    QFile file(path);
    if (line < 1 || !file.open(QIODevice::ReadOnly))
        return QString();
    QString before;
    for (qint64 number = 1; number <= line && !file.atEnd(); ++number) {
        const QString text = QString::fromUtf8(file.readLine());
        before += number == line ? text.left(int(qMax<qint64>(column, 1))) : text;
    }
    static const QRegularExpression tag(QStringLiteral("<\\/?([A-Za-z_][-\\w.:]*)[^<]*$"));
    const QRegularExpressionMatch match = tag.match(before);
    return match.hasMatch() ? match.captured(1) : QString();
}

/// Reads the descriptor as pack does, into `document` when given: only when
/// its entities expand to no more than the deployment library's bound in all
/// (counted before anything expands them, with the limits the deployment
/// daemon applies to the same file), its elements nest no deeper than the
/// DOM's recursion bears and it is well-formed as the stream reader sees it
/// does the DOM see it. Validation asks the same first, so that both take
/// the same descriptors. `message`, `line` and `column` say why not.
bool parseDescriptor(const QByteArray& bytes, bool namespaces, QDomDocument* document, QString* message, int* line,
                    int* column)
{
    QDomDocument own;
    return KDEntityExpansion::bounded(bytes, message, line, column)
           && KXmlNestingCheck::check(bytes, message, line, column) == KXmlNestingCheck::Readable
           && (document ? document : &own)->setContent(bytes, namespaces, message, line, column);
}

void printOut(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}
}

bool KDToolXmlConfig::loadXml(const QString& path, QDomDocument& document)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        printOut(QStringLiteral("ERROR: Failed to open ") + path);
        return false;
    }
    // The bytes as they are: the parser takes the encoding from the byte-order
    // mark and the declaration, as the validation does, so a descriptor in
    // UTF-16 or one whose declared encoding is not the locale's reads right.
    const QByteArray bytes = file.readAll();
    QString message;
    int line = 0;
    // A package's file: the DOM sees it only when the check lets it through.
    if (!parseDescriptor(bytes, true, &document, &message, &line, nullptr)) {
        // Named as validation names it: pack's other lines name other files.
        printOut(QStringLiteral("ERROR: Failed to parse deployment.xml file. Error: %1; Line: %2, in %3")
                     .arg(message, QString::number(line), path));
        return false;
    }
    return true;
}

QByteArray KDToolXmlConfig::getDeploymentValue(const QDomDocument& document, const QString& key)
{
    const QDomElement element = document.firstChildElement(QStringLiteral("package")).firstChildElement(key);
    if (element.isNull())
        return QByteArray();
    const QDomText text = element.firstChild().toText();
    if (text.isNull())
        return QByteArray();
    return text.data().toLocal8Bit();
}

bool KDToolXmlConfig::descriptorParse(QVariantMap& values, QIODevice& device)
{
    // A file is named: pack's other lines name other files.
    const QFile* file = qobject_cast<QFile*>(&device);
    const QString in = file ? QStringLiteral(", in ") + file->fileName() : QString();
    if (!device.isOpen() && !device.open(QIODevice::ReadOnly)) {
        KDToolMessage() << QStringLiteral("descriptor-file %1 cannot be read: %2")
                               .arg(file ? file->fileName() : QString(), device.errorString());
        return false;
    }
    const QByteArray bytes = device.readAll();
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    if (!parseDescriptor(bytes, false, &document, &message, &line, &column)) {
        KDToolMessage() << QStringLiteral("descriptor-file prase error: %1\n at line %2, column %3%4")
                               .arg(message, QString::number(line), QString::number(column), in);
        return false;
    }
    const QDomElement root = document.documentElement();
    const auto text = [&root](const char* name) { return root.firstChildElement(QLatin1String(name)).text(); };
    const QString release = root.firstChildElement(QStringLiteral("version")).firstChildElement(QStringLiteral("release")).text();
    values.insert(QStringLiteral("app-dir"), text("appdir"));
    values.insert(QStringLiteral("lib-dir"), text("libdir"));
    values.insert(QStringLiteral("app-name"), text("name"));
    values.insert(QStringLiteral("lib-name"), text("name"));
    values.insert(QStringLiteral("app-version"), release);
    values.insert(QStringLiteral("lib-version"), release);
    values.insert(QStringLiteral("in-scripts-dir"), text("scriptsdir"));
    return true;
}

bool KDToolXmlConfig::validateSchema(const QString& descriptorPath, const QString& schemaPath)
{
    try {
        XMLPlatformUtils::Initialize();
    } catch (const XMLException& exception) {
        KDToolMessage() << "Error during xerces initialization: " << fromXerces(exception.getMessage());
        return false;
    }

    std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
    reader->setFeature(XMLUni::fgXercesSchema, true);
    reader->setFeature(XMLUni::fgXercesLoadExternalDTD, true);
    reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
    reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
    reader->setFeature(XMLUni::fgXercesSchemaFullChecking, true);
    reader->setFeature(XMLUni::fgXercesValidateAnnotations, true);

    QFile schema(schemaPath);
    if (!schema.exists()) {
        KDToolMessage() << "Unable to find the schema file " << schemaPath;
        return false;
    }
    if (!schema.open(QIODevice::ReadOnly)) {
        KDToolMessage() << "Unable to read the schema file " << schemaPath;
        return false;
    }
    const QByteArray schemaBytes = schema.readAll();

    // Every message names the file it is about: pack validates as well, and
    // its other lines name other files.
    const auto at = [](qint64 line, qint64 column, QString message, const QString& file) {
        if (message.endsWith(QLatin1Char('.')))
            message.chop(1);
        return QStringLiteral("Schema validation error, at line: %1 column %2 : %3, in %4")
            .arg(line)
            .arg(column)
            .arg(message, file);
    };
    // The parser's own words for a file it cannot open give a line 0 and
    // name no file: what is wrong with the file is said first.
    const QFileInfo info(descriptorPath);
    QFile descriptor(descriptorPath);
    if (!info.exists() && !info.isSymLink()) {
        KDToolMessage() << QStringLiteral("Schema validation error: %1 does not exist").arg(descriptorPath);
        return false;
    }
    if (info.isDir()) {
        KDToolMessage() << QStringLiteral("Schema validation error: %1 is a directory, not a descriptor file")
                               .arg(descriptorPath);
        return false;
    }
    if (!descriptor.open(QIODevice::ReadOnly)) {
        KDToolMessage() << QStringLiteral("Schema validation error: %1 cannot be read (%2)")
                               .arg(descriptorPath, descriptor.errorString());
        return false;
    }
    // What pack's reader refuses is refused here too, before the validating
    // parser sees it: the same descriptors pass both, and the parser never
    // expands a descriptor that stands for gigabytes.
    {
        QString message;
        int line = 0;
        int column = 0;
        if (!parseDescriptor(descriptor.readAll(), false, nullptr, &message, &line, &column)) {
            KDToolMessage() << at(line, column, message, descriptorPath);
            return false;
        }
    }
    const QString location = QString::fromLatin1(NAMESPACE_URI) + QStringLiteral(" deployment.xsd");
    const XercesText locationText(location);

    // The handler is in place before the grammar loads, so that a broken
    // schema fails like a broken descriptor.
    KDParserErrorHandler handler;
    reader->setErrorHandler(&handler);
    NothingExternal nothingExternal;
    reader->setEntityResolver(&nothingExternal);
    // The parser's own bound on expansions, the same as the check's above.
    SecurityManager security;
    security.setEntityExpansionLimit(XMLSize_t(KDEntityExpansion::MaxEntityExpansions));
    reader->setProperty(XMLUni::fgXercesSecurityManager, &security);
    bool valid = true;
    // A broken schema fails while it loads: its errors are the schema's.
    bool loadingSchema = true;
    const auto in = [&] { return loadingSchema ? QStringLiteral("the schema ") + schemaPath : descriptorPath; };
    try {
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(schemaBytes.constData()), XMLSize_t(schemaBytes.size()),
                                 locationText.get(), false);
        if (!reader->loadGrammar(source, Grammar::SchemaGrammarType, true)) {
            KDToolMessage() << QStringLiteral("Schema validation error: the schema %1 cannot be loaded to validate %2")
                                   .arg(schemaPath, descriptorPath);
            return false;
        }
        loadingSchema = false;
        reader->setFeature(XMLUni::fgXercesUseCachedGrammarInParse, true);
        reader->setProperty(XMLUni::fgXercesSchemaExternalSchemaLocation, const_cast<XMLCh*>(locationText.get()));
        reader->parse(descriptorPath.toLocal8Bit().constData());
    } catch (const SAXParseException& exception) {
        const qint64 line = qint64(exception.getLineNumber());
        const qint64 column = qint64(exception.getColumnNumber());
        QString message = fromXerces(exception.getMessage());
        const QString element = loadingSchema ? QString() : elementAt(descriptorPath, line, column);
        if (!element.isEmpty())
            message += QStringLiteral(" (element '%1')").arg(element);
        KDToolMessage() << at(line, column, message, in());
        valid = false;
    } catch (const XMLException& exception) {
        KDToolMessage() << QStringLiteral("Schema validation error: %1, in %2").arg(fromXerces(exception.getMessage()), in());
        valid = false;
    } catch (const OutOfMemoryException&) {
        KDToolMessage() << QStringLiteral("Schema validation error (unexpected exception), in %1").arg(in());
        valid = false;
    } catch (...) {
        KDToolMessage() << QStringLiteral("Schema validation error (unexpected exception), in %1").arg(in());
        valid = false;
    }
    reader->setErrorHandler(nullptr);
    reader->setEntityResolver(nullptr);
    return valid;
}
