#ifndef KMGLOBALCONFIG_H
#define KMGLOBALCONFIG_H

#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The installation-wide values that the monitor's rule actions need to reach
/// the management GUI's web API. A process that never loads them sees the
/// built-in defaults (web API at 127.0.0.1:10081, key name "kovo-nca").
class KMGlobalConfig
{
public:
    /// Created with the defaults on first use, destroyed at process exit.
    static KMGlobalConfig& get();
    virtual ~KMGlobalConfig();

    /// Reads the global directives file, and the GUI settings file under the
    /// install directory it names. Overwrites only what it finds, except the
    /// user web server port, which falls back to 10083. Never throws.
    void loadConfiguration(const QByteArray& globalDirectivesFile);

    void setLog(KDebug::StreamId log) { _log = log; }
    KDebug::StreamId getLog() const { return _log; }
    void setWebserverIp(const QString& ip) { _webserverIp = ip; }
    const QString& getWebserverIp() const { return _webserverIp; }
    void setUiWebserverPort(qint32 port) { _uiWebserverPort = port; }
    qint32 getUiWebserverPort() const { return _uiWebserverPort; }
    void setUserWebserverPort(qint32 port) { _userWebserverPort = port; }
    qint32 getUserWebserverPort() const { return _userWebserverPort; }
    /// The name of the key that signs web API requests, not the key itself.
    void setWebapiKey(const QString& keyName) { _webapiKey = keyName; }
    const QString& getWebapiKey() const { return _webapiKey; }
    void setEtcDir(const QString& dir) { _etcDir = dir; }
    const QString& getEtcDir() const { return _etcDir; }
    void setDataDir(const QString& dir) { _dataDir = dir; }
    const QString& getDataDir() const { return _dataDir; }
    void setSendMailFrom(const QString& address) { _sendMailFrom = address; }
    const QString& getSendMailFrom() const { return _sendMailFrom; }

private:
    KMGlobalConfig();
    KMGlobalConfig(const KMGlobalConfig&) = delete;
    KMGlobalConfig& operator=(const KMGlobalConfig&) = delete;

    KDebug::StreamId _log;
    QString _webserverIp;
    qint32 _uiWebserverPort;
    qint32 _userWebserverPort;
    QString _webapiKey;
    QString _etcDir;
    QString _dataDir;
    QString _sendMailFrom;
};

#endif // KMGLOBALCONFIG_H
