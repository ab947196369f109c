#include "MonitorNode.h"

#include "KovoServerInfo.h"
#include "TestFiles.h"
#include "TestMariaDb.h"
#include "TransportTestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char* const Prefix = "install";
}

MonitorNode::MonitorNode(int nodeId, const QString& sharedRoot)
    : _dir(QDir::tempPath() + QStringLiteral("/kovo-node-XXXXXX")), _sharedRoot(sharedRoot)
{
    _worker = {unsigned(::getuid()), unsigned(::getgid())};
    if (::geteuid() == 0) {
        // Debian's web server user; a machine without it gets a test user of that name.
        const passwd* user = ::getpwnam("www-data");
        if (!user) {
            _error = QStringLiteral("no web server user www-data (useradd --system --user-group www-data)");
            return;
        }
        _worker = {unsigned(user->pw_uid), unsigned(user->pw_gid)};
    }
    if (!_dir.isValid()) {
        _error = QStringLiteral("cannot create a temporary directory");
        return;
    }
    if (!_sharedRoot.isEmpty() && !enterNamespace())
        return;
    // The install step itself; stripped, the tree stays a few megabytes. On
    // a shared root it runs in the node's namespace, so that every file it
    // writes names the shared root.
    QString failure;
    if (!runInstallStep(&failure)) {
        _error = QStringLiteral("cmake --install failed: ") + failure;
        return;
    }
    // What the installer writes: the web server's user and group, the node id.
    setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                  {{"kovo.httpd_uid", QByteArray::number(_worker.uid)},
                   {"kovo.httpd_gid", QByteArray::number(_worker.gid)},
                   {"kovo.node_id", QByteArray::number(nodeId)}});
    // What the installer leaves: the tree open to the workers, the directories
    // they write to shared with their group (sticky: no one removes what
    // another made).
    if (::chmod(QFile::encodeName(_dir.path()).constData(), 0755) != 0) {
        _error = QStringLiteral("cannot open the node's directory to its workers");
        return;
    }
    for (const char* shared : {"tmp", "var/log", "var/calltrace", "var/url_scope", "tmp/stats"}) {
        const QByteArray dir = QFile::encodeName(path(QLatin1String(shared)));
        if (::chown(dir.constData(), uid_t(-1), gid_t(_worker.gid)) != 0 || ::chmod(dir.constData(), 01770) != 0) {
            _error = QStringLiteral("cannot share %1 with the workers").arg(QLatin1String(shared));
            return;
        }
    }

    // The PHP configurations outside the installation: the web server's
    // loads the monitor and the tracer, the GUI's the issues module.
    const QByteArray phpIni = "kovo.conf_dir=" + QFile::encodeName(path(QStringLiteral("etc"))) + '\n';
    TestFiles::write(_dir.filePath(QStringLiteral("php/php.ini")), phpIni);
    const struct {
        const char* scanDir;
        QStringList files;
    } configurations[] = {
        {"php/worker.d", {QStringLiteral("monitor.ini"), QStringLiteral("calltrace.ini")}},
        {"php/gui.d", {QStringLiteral("monitor_ui.ini")}},
    };
    for (const auto& configuration : configurations) {
        const QString dir = _dir.filePath(QString::fromLatin1(configuration.scanDir));
        QDir().mkpath(dir);
        for (const QString& file : configuration.files) {
            if (!QFile::link(path(QStringLiteral("etc/conf.d/") + file), dir + QLatin1Char('/') + file)) {
                _error = QStringLiteral("cannot link ") + file;
                return;
            }
        }
    }
    _valid = true;
}

MonitorNode::~MonitorNode()
{
    if (eventdRunning()) {
        _eventd->kill();
        _eventd->waitForFinished(LongWaitMs);
    }
    _eventd.reset();
    TestFiles::removeSemaphoresKeyedIn(tmp());
    if (_holder) {
        // Nothing of the node outlives it: the mount ends with the last process in its namespace.
        for (const qint64 pid : processesInNamespace())
            ::kill(pid_t(pid), SIGKILL);
        TransportTest::waitUntil([&] { return processesInNamespace().isEmpty(); }, LongWaitMs);
        _holder->closeWriteChannel();
        if (!_holder->waitForFinished(LongWaitMs)) {
            _holder->kill();
            _holder->waitForFinished(LongWaitMs);
        }
    }
}

bool MonitorNode::enterNamespace()
{
    // The node's tree lies in its own directory; the namespace mounts it on
    // the shared root. Mounts made there never reach the test's namespace.
    const QString real = _dir.filePath(Prefix);
    if (!QDir().mkpath(real) || !QFileInfo(_sharedRoot).isDir()) {
        _error = QStringLiteral("no directory for the shared root ") + _sharedRoot;
        return false;
    }
    _holder.reset(new QProcess);
    _holder->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _holder->start(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                               QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                                               QStringLiteral("mount --bind \"$1\" \"$2\" && echo mounted && exec cat"),
                                               QStringLiteral("sh"), real, _sharedRoot});
    if (!_holder->waitForStarted(LongWaitMs) ||
        !TransportTest::waitUntil(
            [&] {
                _holder->waitForReadyRead(100);
                return _holder->canReadLine() || _holder->state() == QProcess::NotRunning;
            },
            LongWaitMs) ||
        _holder->readLine().trimmed() != "mounted") {
        _error = QStringLiteral("cannot mount the node's tree on ") + _sharedRoot +
                 QStringLiteral(" in a namespace of its own (unshare --mount)");
        return false;
    }
    _namespace = mountNamespaceOf(_holder->processId());
    if (_namespace.isEmpty()) {
        _error = QStringLiteral("the node's namespace cannot be read");
        return false;
    }
    return true;
}

QString MonitorNode::path(const QString& relative) const
{
    return _dir.filePath(QString::fromLatin1(Prefix) + QLatin1Char('/') + relative);
}

QString MonitorNode::mountNamespaceOf(qint64 pid)
{
    char target[64] = {};
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/ns/mnt";
    const ssize_t length = ::readlink(link.constData(), target, sizeof(target) - 1);
    return length > 0 ? QString::fromLatin1(target, int(length)) : QString();
}

QString MonitorNode::installedPath(const QString& relative) const
{
    if (_sharedRoot.isEmpty())
        return path(relative);
    return QDir::cleanPath(_sharedRoot + QLatin1Char('/') + relative);
}

QList<qint64> MonitorNode::processesInNamespace() const
{
    QList<qint64> found;
    if (_namespace.isEmpty())
        return found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && pid != _holder->processId() && mountNamespaceOf(pid) == _namespace)
            found << pid;
    }
    return found;
}

QStringList MonitorNode::command(const QString& program, const QStringList& arguments) const
{
    if (!_holder)
        return QStringList{program} + arguments;
    // nsenter keeps its pid for the program: signals reach the program itself.
    return QStringList{QStringLiteral("nsenter"),
                       QStringLiteral("--mount=/proc/%1/ns/mnt").arg(_holder->processId()), QStringLiteral("--"),
                       program} +
           arguments;
}

bool MonitorNode::runInstallStep(QString* error) const
{
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    startProgram(install, QStringLiteral(KOVO_CMAKE_COMMAND),
                 {QStringLiteral("--install"), QStringLiteral(KOVO_BUILD_DIR), QStringLiteral("--prefix"),
                  _sharedRoot.isEmpty() ? _dir.filePath(Prefix) : _sharedRoot, QStringLiteral("--strip")});
    const bool ok = install.waitForFinished(LongWaitMs) && install.exitStatus() == QProcess::NormalExit &&
                    install.exitCode() == 0;
    if (!ok && error)
        *error = QString::fromLocal8Bit(install.readAll());
    return ok;
}

void MonitorNode::startProgram(QProcess& process, const QString& program, const QStringList& arguments) const
{
    QStringList line = command(program, arguments);
    const QString first = line.takeFirst();
    process.start(first, line);
}

int MonitorNode::execute(const QString& program, const QStringList& arguments) const
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    startProgram(process, program, arguments);
    if (!process.waitForFinished(LongWaitMs) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

QByteArray MonitorNode::readFile(const QString& relative) const
{
    return TestFiles::read(path(relative));
}

void MonitorNode::writeFile(const QString& relative, const QByteArray& content) const
{
    TestFiles::write(path(relative), content);
}

void MonitorNode::setDirectives(const QString& file, const QMap<QByteArray, QByteArray>& directives) const
{
    TestFiles::setIniDirectives(path(file), directives);
}

void MonitorNode::setRuleTracing(const QString& ruleName) const
{
    const QString file = QStringLiteral("etc/monitor_rules.json");
    QJsonArray applications = QJsonDocument::fromJson(readFile(file)).array();
    QJsonObject global = applications.at(0).toObject();
    QJsonArray list = global.value("rules").toArray();
    for (int i = 0; i < list.size(); ++i) {
        QJsonObject rule = list.at(i).toObject();
        if (rule.value("rule-name") == ruleName)
            rule.insert("actions", QJsonArray{QJsonObject{{"action-type", 1}}});
        list.replace(i, rule);
    }
    global.insert("rules", list);
    applications.replace(0, global);
    writeFile(file, QJsonDocument(applications).toJson());
}

void MonitorNode::useClusterDatabase(const TestMariaDb& server) const
{
    setDirectives(QStringLiteral("etc/kovo_database.ini"),
                  {{"kovo.database.type", "MYSQL"},
                   {"kovo.database.name", server.database().toUtf8()},
                   {"kovo.database.host_name", server.host().toUtf8()},
                   {"kovo.database.port", QByteArray::number(server.port())},
                   {"kovo.database.user", server.user().toUtf8()},
                   {"kovo.database.password", '"' + server.password().toUtf8() + '"'}});
}

bool MonitorNode::startEventd()
{
    _eventd.reset(new QProcess);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KOVO_TMPDIR"), tmp());
    _eventd->setProcessEnvironment(env);
    _eventd->setProcessChannelMode(QProcess::ForwardedChannels);
    _eventd->start(path(QStringLiteral("bin/eventd")), {QStringLiteral("-e"), path(QStringLiteral("etc/eventd.ini"))});
    if (!_eventd->waitForStarted(LongWaitMs))
        return false;
    // Both sockets: the daemon opens the events socket after the commands socket.
    for (const char* socket : {"tmp/monitor_commands.sock", "tmp/monitor_events.sock"})
        if (!TransportTest::waitUntilAccepting(path(QLatin1String(socket)), [this] { return eventdRunning(); },
                                               LongWaitMs))
            return false;
    return true;
}

int MonitorNode::stopEventd()
{
    if (!eventdRunning())
        return -1;
    ::kill(static_cast<pid_t>(_eventd->processId()), SIGTERM);
    if (!_eventd->waitForFinished(LongWaitMs))
        return -1;
    return _eventd->exitStatus() == QProcess::NormalExit ? _eventd->exitCode() : -1;
}

bool MonitorNode::eventdRunning() const
{
    return _eventd && _eventd->state() != QProcess::NotRunning;
}

QString MonitorNode::eventdLog() const
{
    return QString::fromUtf8(readFile(QStringLiteral("var/log/eventd.log")));
}

QStringList MonitorNode::hostOptions() const
{
    return {QStringLiteral("-c"), _dir.filePath(QStringLiteral("php/php.ini")), QStringLiteral("--sapi"),
            QStringLiteral("apache2handler")};
}

TestKovoHost::Result MonitorNode::runWorkers(const QJsonArray& requests, bool forked) const
{
    QStringList options = hostOptions();
    if (forked)
        options << QStringLiteral("--fork");
    return TestKovoHost::runProgramAs(_worker, path(QStringLiteral("bin/kovohost")), requests, options,
                                    {QStringLiteral("KOVO_TMPDIR=") + tmp(),
                                     QStringLiteral("PHP_INI_SCAN_DIR=") + _dir.filePath(QStringLiteral("php/worker.d"))});
}

TestKovoHost::Result MonitorNode::runRootWorkers(const QJsonArray& requests) const
{
    return TestKovoHost::runProgram(
        path(QStringLiteral("bin/kovohost")), requests, hostOptions(),
        {QStringLiteral("KOVO_TMPDIR=") + tmp(),
         QStringLiteral("PHP_INI_SCAN_DIR=") + _dir.filePath(QStringLiteral("php/worker.d"))});
}

TestKovoHost::Result MonitorNode::runGui(const QJsonArray& script) const
{
    return TestKovoHost::runProgram(path(QStringLiteral("bin/kovohost")), QJsonArray{QJsonObject{{"script", script}}},
                                    hostOptions(),
                                    {QStringLiteral("KOVO_TMPDIR=") + tmp(),
                                     QStringLiteral("PHP_INI_SCAN_DIR=") + _dir.filePath(QStringLiteral("php/gui.d"))});
}

QStringList MonitorNode::sqliteColumn(const QString& select) const
{
    QStringList values;
    const QString connection = QStringLiteral("node-") + QString::number(quintptr(this));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(KovoServerInfo::sqliteDbFile(path(QStringLiteral("var/db")), QStringLiteral("monitor.db")));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(select))
                while (query.next())
                    values << query.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return values;
}

QJsonObject hostCall(const char* function, const QJsonArray& args)
{
    return QJsonObject{{"call", function}, {"args", args}, {"use_result", true}};
}

QJsonValue hostResult(const TestKovoHost::Result& run, const char* function, int index)
{
    return run.returnsOf(QString::fromLatin1(function)).at(index);
}

std::string hostDump(const TestKovoHost::Result& run)
{
    return (QString::fromUtf8(QJsonDocument(run.output).toJson(QJsonDocument::Compact)).left(8000) +
            QString::fromUtf8(run.stderrText.right(3000)))
        .toStdString();
}
