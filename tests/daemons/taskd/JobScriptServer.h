#ifndef JOBSCRIPTSERVER_H
#define JOBSCRIPTSERVER_H

// PHP's built-in server on a free loopback port, serving job scripts that
// the tests write: answers with a chosen status and result header, slow,
// large, counting their calls, redirecting, echoing the request. Stopped
// with the object (its workers too: they share its process group).
#include "TaskdProcess.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <csignal>

class JobScriptServer
{
public:
    JobScriptServer()
    {
        write(QStringLiteral("status.php"), R"PHP(<?php
$code = isset($_GET['code']) ? (int)$_GET['code'] : 200;
http_response_code($code);
if (isset($_GET['h'])) header('X-Job-Queue-Status: ' . $_GET['h']);
if (isset($_GET['count'])) file_put_contents(__DIR__ . '/' . basename($_GET['count']) . '.count', "x", FILE_APPEND);
if (isset($_GET['sleep'])) usleep((int)$_GET['sleep'] * 1000);
if (isset($_GET['size'])) echo str_repeat('x', (int)$_GET['size']);
else if (isset($_GET['body'])) echo $_GET['body'];
else echo "body of the job";
)PHP");
        write(QStringLiteral("echo.php"), R"PHP(<?php
header('Content-Type: application/json');
echo json_encode(['method' => $_SERVER['REQUEST_METHOD'], 'uri' => $_SERVER['REQUEST_URI'],
                  'headers' => getallheaders(), 'body' => file_get_contents('php://input')]);
)PHP");
        write(QStringLiteral("redirect.php"), R"PHP(<?php
$n = (int)$_GET['n'];
if ($n <= 0) { header('X-Job-Queue-Status: 0'); echo "landed"; exit; }
http_response_code(302);
$to = $_GET['to'] ?? ('http://127.0.0.1:' . $_SERVER['SERVER_PORT'] . '/redirect.php?n=' . ($n - 1));
header('Location: ' . $to);
)PHP");
        // The free port is found before PHP takes it, so another test may take
        // it in between: the server counts as ready once a call of it lands
        // in this object's own directory.
        for (int attempt = 0; attempt < 5 && !_ready; ++attempt) {
            if (attempt > 0)
                stop();
            _ready = start();
        }
    }
    ~JobScriptServer() { stop(); }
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
        ::kill(-group, SIGKILL);
    }
    JobScriptServer(const JobScriptServer&) = delete;
    JobScriptServer& operator=(const JobScriptServer&) = delete;

    bool isReady() const { return _ready; }
    int port() const { return _port; }
    QByteArray base() const { return "http://127.0.0.1:" + QByteArray::number(_port); }
    /// How often status.php was called with count=<name>.
    int calls(const QString& name) const
    {
        QFile file(QDir(_dir.path()).filePath(name + QStringLiteral(".count")));
        return file.open(QIODevice::ReadOnly) ? int(file.size()) : 0;
    }

private:
    bool start()
    {
        _port = TaskdTest::freePort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PHP_CLI_SERVER_WORKERS"), QStringLiteral("8"));
        _process.setProcessEnvironment(env);
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.setStandardErrorFile(QProcess::nullDevice());
        _process.start(QStringLiteral("setsid"), {QStringLiteral("php"), QStringLiteral("-S"),
                                                  QStringLiteral("127.0.0.1:%1").arg(_port), QStringLiteral("-t"),
                                                  _dir.path()});
        if (!_process.waitForStarted(5000))
            return false;
        const QByteArray probe = "GET /status.php?count=_probe HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        const bool answered = TaskdTest::waitUntil(
            [&] {
                if (_process.state() != QProcess::Running)
                    return true;
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address;
                std::memset(&address, 0, sizeof(address));
                address.sin_family = AF_INET;
                address.sin_port = htons(quint16(_port));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
                if (up) {
                    // The answer ends with the connection.
                    timeval limit{10, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                    up = ::write(fd, probe.constData(), size_t(probe.size())) == probe.size();
                    char buffer[512];
                    while (up && ::read(fd, buffer, sizeof buffer) > 0) {
                    }
                }
                ::close(fd);
                return up;
            },
            30000);
        const bool ours = answered && calls(QStringLiteral("_probe")) > 0;
        QFile::remove(QDir(_dir.path()).filePath(QStringLiteral("_probe.count")));
        return ours;
    }
    void write(const QString& name, const QByteArray& text)
    {
        QFile file(QDir(_dir.path()).filePath(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(text);
    }

    QTemporaryDir _dir;
    QProcess _process;
    int _port = 0;
    bool _ready = false;
};

#endif // JOBSCRIPTSERVER_H
