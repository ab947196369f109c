#ifndef TESTAPACHE_H
#define TESTAPACHE_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>

/// The machine's Apache, running on a main configuration of its own under a
/// prefix (never the system's configuration), listening on free loopback
/// ports and taking in every "*.conf" of one directory. Started, restarted
/// gracefully and stopped through `apache2ctl`; every wait is bounded and
/// notices a server that died. The destructor stops what is still running.
class TestApache
{
public:
    /// Picks `ports` free loopback ports; nothing runs yet.
    TestApache(const QString& prefix, const QString& includeDir, int ports = 1);
    ~TestApache();
    TestApache(const TestApache&) = delete;
    TestApache& operator=(const TestApache&) = delete;

    quint16 port(int index = 0) const { return _ports.value(index); }
    QString configFile() const;
    /// The arguments that point `apache2ctl` at this configuration.
    QStringList controlArguments() const;

    /// Writes the main configuration, starts the server and waits until it
    /// accepts connections on every port.
    bool start(QString* error = nullptr);
    /// `apache2ctl -k graceful`, then waits until the server has read its
    /// configuration again and every child of the old generation has ended,
    /// so that the next connection meets the new configuration.
    bool graceful(QString* error = nullptr);
    /// `apache2ctl -k stop` and waits until the server has ended; kills it
    /// when it does not end in time. Does nothing when it is not running.
    void stop();
    bool isRunning() const;
    /// The requests served so far, one "<server name> <method> <path> <status>" each.
    QStringList accessLog() const;

    /// The environment that keeps `apache2ctl` inside `prefix`: its
    /// environment file (written there) and its run and lock directories,
    /// which it would otherwise make under the system's /var.
    static QProcessEnvironment controlEnvironment(const QString& prefix);

    /// One GET on 127.0.0.1:`port` (HTTP/1.0, "Host" as given): the whole
    /// answer, or an empty one when it did not come within the bound.
    static QByteArray get(quint16 port, const QByteArray& path, const QByteArray& host = "localhost");
    /// The status code of an answer of `get`, 0 without one.
    static int statusOf(const QByteArray& answer);
    /// The body of an answer of `get`.
    static QByteArray bodyOf(const QByteArray& answer);

private:
    qint64 pid() const;
    QList<qint64> children(qint64 parent) const;
    QString errorLog() const;
    bool control(const QString& action, QString* error) const;

    QString _prefix;
    QString _includeDir;
    QList<quint16> _ports;
    mutable QMutex _mutex; // one control action at a time
    qint64 _pid = 0;
};

#endif // TESTAPACHE_H
