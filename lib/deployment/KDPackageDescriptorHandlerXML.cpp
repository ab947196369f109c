/*
 * Reads an XML descriptor into a DOM document and answers from it. setContents and setFile first
 * pass the text through refusal, because the DOM sets no such bound on entities and nesting, and
 * on a failed parse they leave an empty document. setName and setAppDir change the document, then
 * serialise and parse it again, so that _fileContents, from which getPrerequisites cuts its block,
 * keeps in step with _domDoc. readTopLevelTexts takes a few values from a stream instead and has
 * to follow the same reading rules as the getters.
 */
#include "KDPackageDescriptorHandlerXML.h"

#include "KDCommon.h"
#include "KDEntityExpansion.h"
#include "KDPackageParameter.h"
#include "KXmlNestingCheck.h"

#include <QtCore/QFile>
#include <QtCore/QXmlStreamReader>

#include <memory>

// The constructor parses this text, so it must stay well-formed. It must also keep the name and
// appdir elements, empty as they are: setElementText fills an element that exists but creates
// none, so without them setName and setAppDir would change nothing on a fresh reader.
const QString KDPackageDescriptorHandlerXML::minimalDesc = QStringLiteral(
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<package version=\"2.0\" xmlns=\"http://www.kovo.example/server/deployment-descriptor/1.0\">"
    "<name></name><summary></summary><description></description>"
    "<version><release>1.0.0</release></version>"
    "<appdir></appdir><scriptsdir></scriptsdir><dependencies></dependencies>"
    "</package>");

namespace
{
const QString kReadParamsFailed = QStringLiteral("Unable to read deployment parameters from descriptor at");

/// Empty for a text the DOM may be given; else `prefix`, with the reason
/// for one whose entities expand beyond the bound or that nests too deep.
/// Descriptors are outside text: the DOM expands entities in full and
/// recurses with the nesting. The entities are counted first, before the
/// stream reader of the nesting check expands any.
template <typename Text>
QString refusal(const Text& text, const QString& prefix)
{
    QString error;
    int line = 0;
    if (!KDEntityExpansion::bounded(text, &error, &line))
        return prefix + QStringLiteral(": ") + KXmlNestingCheck::describe(error, line);
    switch (KXmlNestingCheck::check(text, &error, &line)) {
    case KXmlNestingCheck::Readable: return QString();
    case KXmlNestingCheck::TooDeep: return prefix + QStringLiteral(": ") + KXmlNestingCheck::describe(error, line);
    // The prefix alone is returned for a text that is not well-formed. It is not empty, so the
    // callers still take it as a refusal; a prefix must therefore never be empty.
    case KXmlNestingCheck::NotWellFormed: break;
    }
    return prefix;
}
} // namespace

KDPackageDescriptorHandlerXML::KDPackageDescriptorHandlerXML()
{
    // During construction this call reaches the version of this class, whatever a derived class
    // overrides.
    setContents(minimalDesc);
}

KDPackageDescriptorHandlerXML::~KDPackageDescriptorHandlerXML() = default;

QString KDPackageDescriptorHandlerXML::refusalOf(const QString& contents)
{
    return refusal(contents, QStringLiteral("Bad XML file contents"));
}

bool KDPackageDescriptorHandlerXML::setContents(const QString& contents)
{
    _fileContents = contents;
    const QString refused = refusalOf(contents);
    // The order of the two tests matters: a refused text must not reach the DOM, and the short
    // circuit sees to that. The false turns namespace processing off.
    if (!refused.isEmpty() || !_domDoc.setContent(contents, false)) {
        // Drops what the failed parse or the former content left, so that the getters read an
        // empty document rather than old values. _fileContents keeps the text that was just given.
        _domDoc = QDomDocument();
        _errorString = refused.isEmpty() ? QStringLiteral("Bad XML file contents") : refused;
        return false;
    }
    return true;
}

bool KDPackageDescriptorHandlerXML::readTopLevelTexts(const QString& contents, QMap<QString, QString>& texts)
{
    // Cleared before the first exit, so that each return of false leaves empty texts and no values
    // from the caller's earlier use of the map.
    for (QString& text : texts)
        text.clear();
    // The stream reader expands each reference into the text it collects.
    if (!KDEntityExpansion::bounded(contents))
        return false;
    QXmlStreamReader reader(contents);
    // As the DOM is read: without namespaces, whitespace-only text left out.
    reader.setNamespaceProcessing(false);
    // Collected apart from `texts`, because an error may come at the very end of the document; the
    // values are handed over after the whole text has been read.
    QMap<QString, QString> found;
    QString reading;
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++depth > KXmlNestingCheck::Limit)
                return false;
            // The root has depth 1, so depth 2 is a child of the root. An element of the same name
            // further down is not taken for it.
            if (depth == 2) {
                const QString name = reader.qualifiedName().toString();
                // The first element of a name wins, as firstChildElement does it. With the key
                // "name", <p><name>a<b>c</b></name><name>d</name></p> gives "ac": the second name
                // is already in `found`, so "d" is skipped. An empty first element counts as found
                // too.
                if (texts.contains(name) && !found.contains(name)) {
                    reading = name;
                    found.insert(name, QString());
                }
            }
            break;
        case QXmlStreamReader::EndElement:
            // Collecting ends with the child of the root itself, not with elements inside it, so
            // nested text is joined in: "version" holding <release>1.0.0</release> reads as
            // "1.0.0".
            if (depth == 2)
                reading.clear();
            --depth;
            break;
        case QXmlStreamReader::Characters:
            if (!reading.isEmpty() && !reader.isWhitespace())
                found[reading] += reader.text();
            break;
        default:
            break;
        }
    }
    // A text that breaks off early also ends the loop with an error, so half a document never
    // yields values.
    if (reader.hasError())
        return false;
    for (auto it = found.cbegin(); it != found.cend(); ++it)
        texts[it.key()] = it.value();
    return true;
}

bool KDPackageDescriptorHandlerXML::setFile(const QString& path)
{
    _filePath = path;
    QFile file(path);
    // A file that cannot be opened leaves the document and the kept text as they were, unlike one
    // that does not parse, which empties the document.
    if (!file.open(QIODevice::ReadOnly)) {
        _errorString = QStringLiteral("Unable to open XML file at %1. %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    _fileContents = kdUtf8UpToNul(bytes);
    // As bytes, so that the declaration decides the encoding.
    const QString refused = refusal(bytes, QStringLiteral("Bad XML file at %1").arg(path));
    if (!refused.isEmpty() || !_domDoc.setContent(bytes, false)) {
        _domDoc = QDomDocument();
        _errorString = refused.isEmpty() ? QStringLiteral("Bad XML file at %1").arg(path) : refused;
        return false;
    }
    return true;
}

QString KDPackageDescriptorHandlerXML::elementText(const QString& tagName) const
{
    // No step needs a check: a missing element is a null QDomElement, whose children are null and
    // whose text is empty.
    return _domDoc.documentElement().firstChildElement(tagName).text();
}

QString KDPackageDescriptorHandlerXML::getVersion()
{
    return _domDoc.documentElement()
        .firstChildElement(QStringLiteral("version"))
        .firstChildElement(QStringLiteral("release"))
        .text();
}

QString KDPackageDescriptorHandlerXML::getName()
{
    return elementText(QStringLiteral("name"));
}

QString KDPackageDescriptorHandlerXML::getAppDir()
{
    return elementText(QStringLiteral("appdir"));
}

QString KDPackageDescriptorHandlerXML::getDocRoot()
{
    return elementText(QStringLiteral("docroot"));
}

QString KDPackageDescriptorHandlerXML::getLibDir()
{
    return elementText(QStringLiteral("libdir"));
}

QString KDPackageDescriptorHandlerXML::getHealthCheckPath()
{
    return elementText(QStringLiteral("healthcheck"));
}

QString KDPackageDescriptorHandlerXML::getApplicationIcon()
{
    return elementText(QStringLiteral("icon"));
}

QString KDPackageDescriptorHandlerXML::getEula()
{
    return elementText(QStringLiteral("eula"));
}

QString KDPackageDescriptorHandlerXML::getScriptsDir()
{
    const QDomElement element = _domDoc.documentElement().firstChildElement(QStringLiteral("scriptsdir"));
    // Missing and empty differ here: a missing element means the default "scripts", while an empty
    // one, as in the minimal descriptor, gives an empty text, which KDPackageHandler takes as no
    // scripts at all.
    if (element.isNull()) {
        kDebug1(KD_LOG) << "Descriptor is missing a 'scriptsdir' element. Default 'scripts' is used";
        return QStringLiteral("scripts");
    }
    return element.text();
}

QString KDPackageDescriptorHandlerXML::getFileContents()
{
    return _fileContents;
}

KDPackageDescriptorHandler::PACKAGE_TYPE KDPackageDescriptorHandlerXML::getPackageType()
{
    // Case does not matter, so "Library" is a library. A missing type or any other word means an
    // application.
    if (elementText(QStringLiteral("type")).toLower() == QLatin1String("library"))
        return TYPE_LIBRARY;
    return TYPE_APPLICATION;
}

QString KDPackageDescriptorHandlerXML::getPrerequisites()
{
    // Searched in the kept text and not in the document, so the block comes back with its markup.
    // The opening tag must be written exactly so: with an attribute, or as <dependencies/>, it is
    // not found and the answer is empty.
    const QString open = QStringLiteral("<dependencies>");
    const QString close = QStringLiteral("</dependencies>");
    const int start = _fileContents.indexOf(open);
    if (start <= 0)
        return QString();
    const int end = _fileContents.indexOf(close, start);
    if (end < 0)
        return QString();
    // Both tags are included: with the opening tag at 100 and the closing one at 130, the length
    // is 130 + 15 - 100 = 45.
    return _fileContents.mid(start, end + close.size() - start).trimmed();
}

QStringList KDPackageDescriptorHandlerXML::getPersistentResources()
{
    QStringList resources;
    const QDomElement block = _domDoc.documentElement().firstChildElement(QStringLiteral("persistentresources"));
    for (QDomNode node = block.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QString resource = node.toElement().text();
        kDebug3(KD_LOG) << "KDPackageDescriptorHandler: found persistent resource" << resource;
        resources.append(resource);
    }
    return resources;
}

KDPackageDescriptorHandler::EnvVars KDPackageDescriptorHandlerXML::getEnvVars()
{
    // A list of pairs keeps the document's order and repeated names, which a map would lose. A
    // missing attribute reads as an empty text.
    EnvVars variables;
    const QDomElement block = _domDoc.documentElement().firstChildElement(QStringLiteral("variables"));
    for (QDomNode node = block.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement variable = node.toElement();
        const QString name = variable.attribute(QStringLiteral("name"));
        const QString value = variable.attribute(QStringLiteral("value"));
        kDebug3(KD_LOG) << "KDPackageDescriptorHandler: found env var" << QStringLiteral("%1=%2").arg(name, value);
        variables.append(qMakePair(name, value));
    }
    return variables;
}

KDPackageParameters KDPackageDescriptorHandlerXML::getUserParams()
{
    KDPackageParameters params;
    const QDomElement block = _domDoc.documentElement().firstChildElement(QStringLiteral("parameters"));
    if (block.isNull()) {
        kDebug3(KD_LOG) << "KDPackageDescriptorHandler: Did not find user parameters";
        return params;
    }
    for (QDomNode node = block.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const std::unique_ptr<KDPackageParameter> param(KDPackageParameter::fromXml(node.toElement()));
        // All or nothing: one parameter without an id discards those already read, so a caller
        // never gets a partial set. The empty answer looks the same as that of a descriptor
        // without parameters; the log tells them apart.
        if (param->getId().isEmpty()) {
            kDebugError(KD_LOG) << kReadParamsFailed << _filePath;
            return KDPackageParameters();
        }
        params.addParam(param->getId(), param->getDefaultValue());
        kDebug3(KD_LOG) << "KDPackageDescriptorHandler: found user params"
                        << QStringLiteral("%1=%2").arg(param->getId(), param->getDefaultValue());
    }
    return params;
}

QStringList KDPackageDescriptorHandlerXML::createParametersIni()
{
    QStringList lines;
    const QDomElement block = _domDoc.documentElement().firstChildElement(QStringLiteral("parameters"));
    for (QDomNode node = block.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const std::unique_ptr<KDPackageParameter> param(KDPackageParameter::fromXml(node.toElement()));
        // The same rule as in getUserParams: one parameter without an id empties the whole answer.
        if (param->getId().isEmpty()) {
            kDebugError(KD_LOG) << kReadParamsFailed << _filePath;
            return QStringList();
        }
        const QString& display = param->getDisplay();
        // Logs the part after the last dot: "ui.form.Name" has it at 7, so mid(8) gives "Name".
        // Without a dot lastIndexOf is -1 and mid(0) gives the whole text.
        kDebug3(KD_LOG) << "Converting parameter" << display.mid(display.lastIndexOf(QLatin1Char('.')) + 1)
                        << "from the descriptor to ini entries";
        lines += param->toKovoFormIni();
        // An empty line closes the entries of each parameter, the last one included.
        lines.append(QString());
    }
    kDebug3(KD_LOG) << "ini entries:" << lines.join(QLatin1Char('\n'));
    return lines;
}

void KDPackageDescriptorHandlerXML::setElementText(const QString& tagName, const QString& text)
{
    QDomElement element = _domDoc.documentElement().firstChildElement(tagName);
    if (!element.isNull()) {
        // The children go first, nested elements included, because appending alone would add the
        // new text to the old.
        while (element.hasChildNodes())
            element.removeChild(element.firstChild());
        // As a text node the value needs no escaping by the caller: "a<b" is serialised as
        // "a&lt;b" and reads back as "a<b".
        element.appendChild(_domDoc.createTextNode(text));
    }
    // Going through setContents renews _fileContents as well; changing the document alone would
    // leave getFileContents with the old text. It runs even when the element is missing.
    setContents(_domDoc.toString(1));
}

void KDPackageDescriptorHandlerXML::setName(const QString& name)
{
    setElementText(QStringLiteral("name"), name);
}

void KDPackageDescriptorHandlerXML::setAppDir(const QString& appDir)
{
    setElementText(QStringLiteral("appdir"), appDir);
}

// The version given is ignored, so getVersion goes on answering from the document.
void KDPackageDescriptorHandlerXML::setApplicationVersion(const QString&) {}

// Ignored in the same way; getDocRoot keeps its answer.
void KDPackageDescriptorHandlerXML::setDocRoot(const QString&) {}
