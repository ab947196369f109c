#ifndef MCCONFIG_H
#define MCCONFIG_H

#include <QtCore/QByteArray>

/// The session module's settings, filled once at module start from its
/// directives; `isEnabled` tells whether session clustering works in this
/// process at all.
class McConfig
{
public:
    static McConfig* instance();
    static void free();

    const QByteArray& getUnixSocketPath() const { return _unixSocketPath; }
    void setUnixSocketPath(const QByteArray& path) { _unixSocketPath = path; }
    /// The socket path up to its first zero byte; a relative one lies in the
    /// global temporary directory.
    QByteArray getResolvedUnixSocketPath() const;

    bool useUnixSockets() const { return _useUnixSockets; }
    void setUseUnixSockets(bool use) { _useUnixSockets = use; }
    quint16 getSessdTcpPort() const { return _sessdPort; }
    void setSessdTcpPort(quint16 port) { _sessdPort = port; }
    long getLockTimeout() const { return _lockTimeout; }
    void setLockTimeout(long minutes) { _lockTimeout = minutes; }
    long getLockRetryTimeout() const { return _lockRetryTimeout; }
    void setLockRetryTimeout(long milliseconds) { _lockRetryTimeout = milliseconds; }
    bool isHaEnabled() const { return _haEnabled; }
    void setHaEnabled(bool enabled) { _haEnabled = enabled; }
    int getVerbosityLevel() const { return _verbosityLevel; }
    void setVerbosityLevel(int level) { _verbosityLevel = level; }
    int getLogRotationSize() const { return _logRotationSize; }
    void setLogRotationSize(int megabytes) { _logRotationSize = megabytes; }
    bool isEnabled() const { return _enabled; }
    void setEnabled(bool enabled) { _enabled = enabled; }

    static QByteArray getGlobalTempDir();

private:
    McConfig() = default;

    QByteArray _logDir;
    QByteArray _unixSocketPath;
    bool _useUnixSockets = false;
    quint16 _sessdPort = 65535;
    long _lockTimeout = 0;
    long _lockRetryTimeout = 0;
    bool _haEnabled = false;
    int _verbosityLevel = 0;
    int _logRotationSize = 0;
    bool _enabled = false;
};

#endif // MCCONFIG_H
