#ifndef TESTPHPSERVER_H
#define TESTPHPSERVER_H

#include "TestInstallation.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <signal.h>

/// The node's internal web server for tests: PHP's built-in server on a free
/// loopback port, serving the project's scripts under /DuduVizaza. Scripts
/// are steered through files in controlDir() (see _control.php). Stopped
/// with the object.
class TestPhpServer
{
public:
    TestPhpServer()
    {
        // The free port is found before PHP takes it, so another test may take
        // it in between: the server counts as ready only once a call of it
        // lands in this object's own control directory.
        for (int attempt = 0; attempt < 5 && !_ready; ++attempt) {
            if (attempt > 0)
                stop();
            _ready = start();
        }
    }
    ~TestPhpServer() { stop(); }

    void stop()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        const pid_t group = pid_t(_process.processId());
        ::kill(-group, SIGTERM);
        if (!_process.waitForFinished(5000)) {
            ::kill(-group, SIGKILL);
            _process.waitForFinished(5000);
        }
        // Workers still ending would hold the test's output open.
        TestWait::waitUntil([&] { return ::kill(-group, 0) != 0; }, 1000);
        ::kill(-group, SIGKILL);
    }

    bool isReady() const { return _ready; }
    int port() const { return _port; }
    QString controlDir() const { return _control.path(); }

    /// Writes "<script>.<what>" (status, delay_ms, body) for a script given without ".php".
    void control(const QString& script, const QString& what, const QByteArray& value) const
    {
        QFile file(QDir(_control.path()).filePath(script + QLatin1Char('.') + what));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(value);
    }
    /// The raw queries a script received, one per call.
    QList<QByteArray> queries(const QString& script) const
    {
        QFile file(QDir(_control.path()).filePath(script + QStringLiteral(".queries")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines = file.readAll().split('\n');
        lines.removeLast();
        return lines;
    }

private:
    bool start()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return false;
        _port = probe.serverPort();
        probe.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_PHP_CONTROL_DIR"), _control.path());
        // Several workers, so a script kept waiting does not hold up the next call.
        env.insert(QStringLiteral("PHP_CLI_SERVER_WORKERS"), QStringLiteral("4"));
        _process.setProcessEnvironment(env);
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.setStandardErrorFile(QProcess::nullDevice());
        // A session of its own: the workers are forked children of the
        // server, and stop() ends them all through the process group.
        _process.start(QStringLiteral("setsid"),
                       {QStringLiteral("php"), QStringLiteral("-S"), QStringLiteral("127.0.0.1:%1").arg(_port), QStringLiteral("-t"),
                        TestInstallation::sourceDir() + QStringLiteral("/tests/support/php")});
        if (!_process.waitForStarted(5000))
            return false;
        const QString mark = QDir(_control.path()).filePath(QStringLiteral("nca_is_webserver_alive.queries"));
        QTcpSocket socket;
        bool connected = false;
        TestWait::waitUntil(
            [&] {
                if (_process.state() != QProcess::Running)
                    return true;
                socket.abort();
                socket.connectToHost(QHostAddress::LocalHost, quint16(_port));
                connected = socket.waitForConnected(1000);
                return connected;
            },
            30000, 50);
        if (!connected)
            return false;
        socket.write("GET /DuduVizaza/nca_is_webserver_alive.php HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        while (socket.waitForReadyRead(5000))
            socket.readAll();
        const bool ours = QFile::exists(mark);
        QFile::remove(mark);
        return ours;
    }

    QTemporaryDir _control;
    QProcess _process;
    int _port = 0;
    bool _ready = false;
};

#endif // TESTPHPSERVER_H
