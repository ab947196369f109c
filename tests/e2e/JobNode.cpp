/*
 * Lays out a job queue installation, drives its daemon through the control script and looks at the
 * outcome from three sides: the pid and log files, the PHP client's answers and the job database.
 * The constructor prepares the files and sets _valid only at the end; directives and the cluster
 * choice have to be in place before the daemon is started to count from its start. Database reads
 * and writes open a short connection each, to SQLite or, once _cluster is set, to MariaDB. The
 * destructor ends whatever still runs.
 */
#include "JobNode.h"

#include "KovoServerInfo.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TransportTestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <csignal>
#include <unistd.h>

namespace
{
const int LongWaitMs = MonitorNode::LongWaitMs;

// Zero and negative values are refused first: they name no single process, and kill() would take
// them as process groups.
bool alive(qint64 pid)
{
    return pid > 0 && !TestFiles::processHasEnded(pid);
}
} // namespace

// Every failed step returns early with _error set and _valid still false, so callers check
// isValid() before using the node.
JobNode::JobNode(int nodeId) : _node(nodeId)
{
    if (!_node.isValid()) {
        _error = _node.error();
        return;
    }
    // The installed PHP command line as the node's active PHP version, which
    // PHP command-line jobs run with.
    // The install step lays it out; what it left out is added the same way.
    const QString php = QStandardPaths::findExecutable(QStringLiteral("php8.2"));
    // QFileInfo::exists follows links and is false for a dangling one; the isSymLink test counts
    // that as present too, because QFile::link cannot create a name that is already taken.
    const auto present = [](const QString& file) { return QFileInfo(file).isSymLink() || QFileInfo::exists(file); };
    QDir().mkpath(path(QStringLiteral("php/8.2/bin")));
    // The conditions run left to right and stop at the first failure, so each missing piece is
    // created only after those before it are there.
    if (php.isEmpty() ||
        !(present(path(QStringLiteral("php/8.2/bin/php"))) || QFile::link(php, path(QStringLiteral("php/8.2/bin/php")))) ||
        !(present(path(QStringLiteral("php/active"))) ||
          QFile::link(path(QStringLiteral("php/8.2")), path(QStringLiteral("php/active")))) ||
        !QDir().mkpath(path(QStringLiteral("php/8.2/share"))) ||
        !(present(path(QStringLiteral("php/8.2/share/kovo_extensions_map.json"))) ||
          QFile::copy(TestInstallation::sourceDir() + QStringLiteral("/scripts/php/kovo_extensions_map.json"),
                      path(QStringLiteral("php/8.2/share/kovo_extensions_map.json"))))) {
        _error = QStringLiteral("cannot lay out the node's PHP 8.2 command line");
        return;
    }
    // The applications' files: the client and the job scripts.
    QDir().mkpath(path(QStringLiteral("var/jobs")));
    for (const char* name : {"job_queue_client.php", "progress_job.php"}) {
        const QString target = jobFile(QLatin1String(name));
        // QFile::copy does not overwrite, so a target that already exists ends the setup as an
        // error.
        if (!QFile::copy(TestInstallation::sourceDir() + QStringLiteral("/tests/e2e/data/") + QLatin1String(name), target)) {
            _error = QStringLiteral("cannot copy ") + QLatin1String(name);
            return;
        }
        // Read access for others lets the web server's user open the scripts when the test runs as
        // root.
        QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                          QFileDevice::ReadOther);
    }
    setTaskd({{"idle_timeout", "1"}});
    _valid = true;
}

JobNode::~JobNode()
{
    // Kept from before the stop, because pid() reads the file again and could not name the process
    // once that file is gone.
    const qint64 running = pid();
    if (alive(running)) {
        control(QStringLiteral("stop"));
        if (alive(running)) {
            ::kill(pid_t(running), SIGKILL);
            TransportTest::waitUntil([&] { return !alive(running); }, LongWaitMs);
        }
    }
    // A daemon killed while it forked a job leaves that child waiting for
    // it before the job's program was ever started (inside Qt's process
    // start, before the child can notice its parent is gone): it still shows
    // the daemon's command line, which names this node's ini file.
    const QByteArray ini = QFile::encodeName(path(QStringLiteral("etc/taskd.ini")));
    // The command line is split at its NUL bytes and one argument must equal the ini path exactly,
    // so a node whose path merely begins alike is left alone.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 other = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(other));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').contains(ini))
            ::kill(pid_t(other), SIGKILL);
    }
}

// Keys are given without the common prefix: "max_http_jobs" is written as
// "kovo_jobqueue.max_http_jobs".
void JobNode::setTaskd(const QMap<QByteArray, QByteArray>& directives) const
{
    QMap<QByteArray, QByteArray> full;
    for (auto it = directives.begin(); it != directives.end(); ++it)
        full.insert("kovo_jobqueue." + it.key(), it.value());
    _node.setDirectives(QStringLiteral("etc/taskd.ini"), full);
}

void JobNode::useCluster(const TestMariaDb& server)
{
    // Only the address is kept, so the server must outlive this node's database calls.
    _cluster = &server;
    // As a cluster's installer writes it: the node's database settings, the
    // node id staying the node's own.
    _node.useClusterDatabase(server);
    // The insights pass takes a lock named for the whole server.
    setTaskd({{"pulse.enable", "0"}});
}

int JobNode::control(const QString& argument, QString* output) const
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path(QStringLiteral("bin/taskd.sh")), {argument});
    // Also false when the script could not be started; then -1 is returned and `output` stays
    // untouched.
    if (!process.waitForFinished(2 * LongWaitMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = QString::fromUtf8(process.readAll());
    // A script ended by a signal has no meaningful exit code and counts as -1 as well.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

qint64 JobNode::pid() const
{
    const qint64 value = _node.readFile(QStringLiteral("tmp/taskd.pid")).trimmed().toLongLong();
    // A pid file left behind by a dead daemon reads as 0, as does text that is not a number.
    return alive(value) ? value : 0;
}

QString JobNode::log() const
{
    return QString::fromUtf8(_node.readFile(QStringLiteral("var/log/taskd.log")));
}

bool JobNode::waitForLog(const QString& text, int count, int ms) const
{
    // Counts from the start of the log, not from the call. To wait for two new lines when 3 are
    // already there, pass 5.
    return TransportTest::waitUntil([&] { return log().count(text) >= count; }, ms);
}

// Sends one compact JSON array per line and expects one line back per call, in the same order. It
// is all or nothing: a timeout, a non-zero exit or a differing number of lines discards the
// results that did arrive.
QJsonArray JobNode::client(const QList<QJsonArray>& calls, QString* failure) const
{
    QByteArray input;
    for (const QJsonArray& call : calls)
        input += QJsonDocument(call).toJson(QJsonDocument::Compact) + '\n';
    QStringList arguments{jobFile(QStringLiteral("job_queue_client.php")),
                          QStringLiteral("unix://") + path(QStringLiteral("tmp/jobqueue.sock"))};
    QString program = QStandardPaths::findExecutable(QStringLiteral("php8.2"));
    if (::geteuid() == 0) {
        // An application runs as the web server's user.
        arguments.prepend(program);
        // The command becomes runuser -u www-data -- php8.2 <script> <socket>; the "--" keeps
        // runuser from taking later arguments as its own options.
        arguments = QStringList{QStringLiteral("-u"), QStringLiteral("www-data"), QStringLiteral("--")} + arguments;
        program = QStringLiteral("runuser");
    }
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    // Ends the client's standard input, which marks the end of the calls.
    process.closeWriteChannel();
    const bool done = process.waitForFinished(2 * LongWaitMs);
    QJsonArray results;
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    for (const QByteArray& line : lines)
        if (!line.isEmpty())
            results.append(QJsonDocument::fromJson("[" + line + "]").array().at(0));
    if (!done || process.exitCode() != 0 || results.size() != calls.size()) {
        if (failure)
            *failure = QStringLiteral("client exit %1: %2").arg(process.exitCode()).arg(QString::fromUtf8(process.readAllStandardError()));
        return QJsonArray();
    }
    return results;
}

QList<QVariantMap> JobNode::rows(const QString& select) const
{
    QList<QVariantMap> found;
    // The object's address keeps the names of nodes alive at the same time apart; exec() uses
    // another prefix for its own.
    const QString connection = QStringLiteral("jobs-") + QString::number(quintptr(this));
    {
        QSqlDatabase db = addDatabase(connection);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(select))
                while (query.next()) {
                    QVariantMap row;
                    // Values are keyed by column name, so an expression needs an alias to be
                    // found, as in "count(*) AS n", and of two equal names the later one stays.
                    for (int i = 0; i < query.record().count(); ++i)
                        row.insert(query.record().fieldName(i), query.value(i));
                    found << row;
                }
        }
    }
    // Comes after the scope above has destroyed the handle and the query that use the connection.
    // A failed open or select leaves the list empty, like a select that matches nothing.
    QSqlDatabase::removeDatabase(connection);
    return found;
}

// Registers the connection without opening it; the caller opens it and later removes it by the
// same name.
QSqlDatabase JobNode::addDatabase(const QString& connection) const
{
    if (!_cluster) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(KovoServerInfo::sqliteDbFile(path(QStringLiteral("var/db")), QStringLiteral("jobqueue.db")));
        return db;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), connection);
    db.setHostName(_cluster->host());
    db.setPort(_cluster->port());
    db.setUserName(_cluster->user());
    db.setPassword(_cluster->password());
    db.setDatabaseName(_cluster->database());
    return db;
}

QVariantMap JobNode::job(qint64 id) const
{
    const QList<QVariantMap> found = rows(QStringLiteral("SELECT * FROM jobqueue_job WHERE id = %1").arg(id));
    return found.isEmpty() ? QVariantMap() : found.first();
}

bool JobNode::exec(const QString& statement) const
{
    bool ok = false;
    const QString connection = QStringLiteral("jobs-exec-") + QString::number(quintptr(this));
    {
        QSqlDatabase db = addDatabase(connection);
        // The temporary query is gone at the end of this statement, before the handle it works on.
        ok = db.open() && QSqlQuery(db).exec(statement);
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

QVariantMap JobNode::ended(qint64 id, int ms) const
{
    QVariantMap found;
    TransportTest::waitUntil(
        [&] {
            found = job(id);
            const int status = found.value(QStringLiteral("status"), 0).toInt();
            // A row not found yet keeps the wait going. Statuses 0, 1, 2, 9 and 10 are still open;
            // any other, such as 3, 4 or 13, ends it, so success and failure alike are returned
            // for the caller to tell apart.
            return !found.isEmpty() && status != 0 && status != 1 && status != 2 && status != 9 && status != 10;
        },
        ms);
    return found;
}
