// A package's deployment.xml, from an uploaded package or the database, along
// the deployment daemon's road: its package type and a few values read in one
// pass (which must refuse what the reader refuses before parsing), then read
// as text and as a file (where the declaration picks the encoding), every
// question asked of it, its name rewritten, and the prerequisites block
// either empty or one whole block as written. The seeds include descriptors
// whose entities stand for more than the readers' bound, which every reader
// must refuse without expanding them.
#include "KDCommon.h"
#include "KDPackageDescriptorHandlerXML.h"

#include <QtCore/QTemporaryFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
void askEverything(KDPackageDescriptorHandler& reader)
{
    reader.getVersion();
    reader.getName();
    reader.getEula();
    reader.getApplicationIcon();
    reader.getPersistentResources();
    reader.getEnvVars();
    reader.getDocRoot();
    reader.getScriptsDir();
    reader.getAppDir();
    reader.getLibDir();
    reader.getHealthCheckPath();
    reader.getPackageType();
    reader.getUserParams();
    reader.createParametersIni();
    const QString block = reader.getPrerequisites();
    if (!block.isEmpty() &&
        (!block.startsWith(QLatin1String("<dependencies>")) || !block.endsWith(QLatin1String("</dependencies>"))))
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KD_LOG = KDebug::DEVNULL;
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));

    const QString text = QString::fromUtf8(bytes);
    // The daemon's first reads of a task's descriptor: one verdict with the
    // reader's check before its DOM. A text that begins with "{" is a
    // plugin's, not parsed here; no other declares no type.
    const KDPackageDescriptorHandler::PACKAGE_TYPE type = KDPackageDescriptorHandler::packageTypeOf(text);
    QMap<QString, QString> texts{{QStringLiteral("type"), QString()}, {QStringLiteral("appdir"), QString()},
                                 {QStringLiteral("docroot"), QString()}};
    const bool read = KDPackageDescriptorHandlerXML::readTopLevelTexts(text, texts);
    if (read != KDPackageDescriptorHandlerXML::refusalOf(text).isEmpty())
        std::abort();
    if (KDPackageDescriptorHandler::isJsonText(text) ? type != KDPackageDescriptorHandler::TYPE_PLUGIN
                                                     : (type == KDPackageDescriptorHandler::TYPE_UNKNOWN) == read)
        std::abort();

    KDPackageDescriptorHandlerXML fromText;
    fromText.setContents(text);
    askEverything(fromText);
    fromText.setName(QStringLiteral("renamed"));
    fromText.setAppDir(QStringLiteral("app"));
    askEverything(fromText);

    static QTemporaryFile file;
    if (!file.isOpen() && !file.open())
        std::abort();
    file.resize(0);
    file.seek(0);
    file.write(bytes);
    file.flush();
    KDPackageDescriptorHandlerXML fromFile;
    fromFile.setFile(file.fileName());
    askEverything(fromFile);
    return 0;
}
