// A package's deployment.xml, from an uploaded package or the database: read
// it as text and as a file (where the declaration picks the encoding), ask
// every question of it, rewrite its name, and check that the prerequisites
// block is either empty or one whole block as written.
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

    KDPackageDescriptorHandlerXML fromText;
    fromText.setContents(QString::fromUtf8(bytes));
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
