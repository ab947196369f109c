/*
 * Fills the single process-wide configuration object from two settings files. The order matters:
 * the global directives are read first because they name the install directory under which the GUI
 * file is found.
 */
#include "KMGlobalConfig.h"

#include "KScanDir.h"

namespace {

const qint32 kUiWebserverPort = 10081;
const qint32 kUserWebserverPort = 10083;

void readString(KScanDir& reader, const char* name, QString& field)
{
    QString value;
    if (reader.getStringValueTrimmed(QLatin1String(name), value))
        field = value;
}

} // namespace

KMGlobalConfig& KMGlobalConfig::get()
{
    static KMGlobalConfig instance;
    return instance;
}

KMGlobalConfig::KMGlobalConfig()
    : _log(KDebug::STDERR)
    , _webserverIp(QStringLiteral("127.0.0.1"))
    , _uiWebserverPort(kUiWebserverPort)
    , _userWebserverPort(kUserWebserverPort)
    , _webapiKey(QStringLiteral("kovo-nca"))
{
}

KMGlobalConfig::~KMGlobalConfig() = default;

void KMGlobalConfig::loadConfiguration(const QByteArray& globalDirectivesFile)
{
    // Uses the stream set by then, so setLog has to come before this call for the scan to log
    // anywhere but standard error.
    KScanDir globals(_log);
    globals.addFile(QString::fromLatin1(globalDirectivesFile));
    globals.scan();
    readString(globals, "kovo.user_webserver_ip", _webserverIp);
    readString(globals, "kovo.webapi_key", _webapiKey);
    readString(globals, "kovo.conf_dir", _etcDir);
    readString(globals, "kovo.data_dir", _dataDir);
    _userWebserverPort = globals.getInt(QStringLiteral("kovo.user_webserver_port"), kUserWebserverPort);

    QString installDir;
    // With no install directory there's no GUI file to look for, and the UI port keeps its present
    // value.
    if (!globals.getStringValueTrimmed(QStringLiteral("kovo.install_dir"), installDir))
        return;
    KScanDir gui(_log);
    gui.addFile(QStringLiteral("%1/gui/config/ks_ui.ini").arg(installDir));
    gui.scan();
    _uiWebserverPort = gui.getInt(QStringLiteral("kovo_gui.defaultPort"), kUiWebserverPort);
}
