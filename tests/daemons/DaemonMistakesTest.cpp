// What an operator meets first: each daemon program started on a fresh
// installation with one mistake of configuration, and what it says and how
// it ends. A daemon that keeps running is stopped with SIGTERM once it has
// said all it should.
#include "DaemonBinaries.h"
#include "TestFiles.h"
#include "TestInstallation.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <csignal>
#include <functional>
#include <utility>

namespace
{
// The default limit for what a daemon has to say and for its end, and the limit for its start. The
// waits return as soon as their condition holds, so a long limit only delays a case that fails.
const int LongWaitMs = 60000;
// Stands in a row's exit code for "does not end by itself". A process of the platform ends with 0
// to 255, so -1 cannot be mistaken for a real code; the test expects 0 in its place.
const int KeepsRunning = -1;
const QString Rule = QStringLiteral("a daemon's ini file lies in the etc/ directory of its installation");
// Any text works that does not begin with SQLite's file header, but it must not be empty: SQLite
// opens a file of no length as a new database, and the cases that count on a failed open would
// then start normally.
const QByteArray Garbage = "this file holds text, not a database\n";

/// The installation a case runs on, and a directory beside it.
struct Node
{
    // A Node belongs to one test, so the ini lines and database files that a case spoils here
    // reach no other case. The const helpers below still change files under it; const covers only
    // the members of this struct.
    TestInstallation install;
    QTemporaryDir outside;
    /// Texts that must be said on the terminal itself, and in a log itself.
    QStringList onTerminal;
    /// Texts that must be said on standard error itself: the reason a
    /// foreground start ended, which the log alone would keep from the one
    /// who started it.
    QStringList onStderr;
    // Compared with the log files alone, so a text that reached just the terminal does not count.
    // Texts in `said`, by contrast, may be found in either place.
    QStringList inLogs;
    /// Texts that must be said nowhere.
    QStringList notSaid;
    /// Texts said exactly once on the terminal and once in the logs.
    QStringList onceEach;

    QString path(const QString& relative) const { return install.path(relative); }
    QString ini(const char* name) const { return path(QStringLiteral("etc/") + QLatin1String(name)); }
    /// A copy of the daemon's ini file outside any installation.
    QString copied(const char* name) const
    {
        // QFile::copy does not overwrite an existing file. That is enough here because the folder
        // is new for each case and a row copies its ini file once.
        const QString copy = outside.filePath(QLatin1String(name));
        QFile::copy(ini(name), copy);
        return copy;
    }
    // The file is named but not created. Its folder etc/ is the installation's own, so the absence
    // of the file is the only mistake the daemon can meet.
    QString missing(const char* name) const { return path(QStringLiteral("etc/missing-") + QLatin1String(name)); }
    // Besides the cases about the database itself, several nca rows use this to end the start: nca
    // reads its configuration, fails on nca.db and exits with 1, so these rows need no SIGTERM and
    // their warnings have been written by then.
    void notADatabase(const char* file) const { TestFiles::write(path(QStringLiteral("var/db/") + file), Garbage); }
    /// "<file>:<line>" of the ini line that sets the directive.
    QString whereSet(const char* name, const QByteArray& directive) const
    {
        const QList<QByteArray> lines = TestFiles::read(ini(name)).split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).trimmed().startsWith(directive + '='))
                return QStringLiteral("%1:%2").arg(ini(name), QString::number(i + 1));
        }
        // With no such line the result is empty. An expected message built from it then reads "...
        // at )", which no longer names a place, so the case fails at its comparison instead of
        // passing unnoticed.
        return QString();
    }
    QString noLogDir() const
    {
        // The folder is only written into the global directives and not created, which is the
        // mistake itself. inLogsOf does not look in it either: what the log would have held has to
        // show up on the terminal or in tmp/.
        const QString dir = path(QStringLiteral("var/nolog"));
        install.setGlobalDirective("kovo.log_dir", QFile::encodeName(dir));
        return dir;
    }
    /// The installation's database is the MySQL server at `port`; what every
    /// failure to reach it says, naming the server and the file to mend.
    /// With `ownIni` the job queue daemon's own keys in taskd.ini set it.
    QString mysqlAt(quint16 port, bool ownIni) const
    {
        // The same keys exist under two prefixes, and the prefix has to go with the file chosen
        // below it. The reason returned at the end names that file, so a daemon that blames the
        // other one fails its case.
        const QByteArray prefix = ownIni ? "kovo_jobqueue.database." : "kovo.database.";
        const char* file = ownIni ? "taskd.ini" : "kovo_database.ini";
        // The password is a word that occurs nowhere else in the configuration written here, so
        // that waitsForMysql can demand that it appears neither on the terminal nor in a log.
        TestFiles::setIniDirectives(ini(file), {{prefix + "type", "MYSQL"},
                                                {prefix + "host_name", "127.0.0.1"},
                                                {prefix + "port", QByteArray::number(port)},
                                                {prefix + "name", "kovo"},
                                                {prefix + "user", "kovo"},
                                                {prefix + "password", "Secret-Word"}});
        return QStringLiteral("QMYSQL: Unable to connect; the MySQL server 127.0.0.1:%1 (database kovo, user kovo) "
                              "is set in etc/%2")
            .arg(QString::number(port), QLatin1String(file));
    }
    /// A MySQL server that nothing listens for.
    QString unreachableMysql(bool ownIni) const
    {
        // listen() without a port lets the system pick a free one. Closing the socket again leaves
        // a port number on which a connection is refused at once, whereas silentMysql lets the
        // connection succeed and the answer stay away.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        const quint16 port = probe.serverPort();
        probe.close();
        return mysqlAt(port, ownIni);
    }
    /// A MySQL server that takes connections and never says a word: the
    /// kernel completes them, nobody accepts them.
    QString silentMysql(bool ownIni)
    {
        // The listening socket has to outlive this call, so it is a member and not a local
        // variable as in unreachableMysql. Were it closed on return, connections would be refused
        // and the case would no longer test a driver that waits for an answer.
        silent.listen(QHostAddress::LocalHost);
        return mysqlAt(silent.serverPort(), ownIni);
    }
    /// A foreground daemon whose database cannot be reached: it says so
    /// within the driver's time-out, in its log and on standard error, and
    /// a stop request ends it soon, also while it waits for the server.
    /// It is stopped once its logs hold `failures` failures naming the
    /// server: standard error says the outage once, in the words every
    /// daemon uses, at the first of them.
    void waitsForMysql(const QString& reason, int failures)
    {
        // The caller has already put the same reason into `said`, which a log alone could satisfy.
        // Listing it here as well demands it on standard error.
        onStderr << reason;
        notSaid << QStringLiteral("Secret-Word");
        // Both limits are tighter than the default of 60 seconds: 30 to report the failure and 10
        // to end after SIGTERM. A daemon that sat out a long connection attempt before it heeded
        // the signal would exceed the second one.
        saidWithinMs = 30000;
        stopWithinMs = 10000;
        // A reason that is not empty also switches on the test's block about outages, which counts
        // the failures in the logs and compares their times with the line on standard error.
        databaseFailure = reason;
        failuresBeforeStop = failures;
    }
    // Used by silentMysql only; it stays open until the Node is destroyed at the end of the test
    // body.
    QTcpServer silent;
    // Limits only the wait for a daemon that keeps running. A program that ends by itself is
    // measured with stopWithinMs alone.
    int saidWithinMs = LongWaitMs;
    // Counts from the SIGTERM for a daemon that keeps running, and from just after the start for a
    // program that ends by itself.
    int stopWithinMs = LongWaitMs;
    QString databaseFailure;
    // Zero means that no failure is waited for. The count in the waiting loop then matches every
    // log line, because an empty databaseFailure is contained in each of them, and the comparison
    // with 0 still lets the loop end.
    int failuresBeforeStop = 0;
    // Added after the test's own variables, so a row can also replace one of those.
    QList<QPair<QString, QString>> environment;
    void appendToIni(const char* name, const QByteArray& lines) const
    {
        // The whole file is read and written again with the new text at its end. The caller's
        // lines must bring their own line feeds, and the file must already end with one, or the
        // first new line would be joined to the last old one.
        TestFiles::write(ini(name), TestFiles::read(ini(name)) + lines);
    }
    /// Appends the line to the daemon's ini file; the start of the warning
    /// that names it, with the file and the line.
    QString appendedLine(const char* name, const QByteArray& line) const
    {
        // The number is taken before the line is written. An ini file of 40 complete lines holds
        // 40 line feeds, so the appended line is number 41, and a second call on the same file
        // gives 42.
        const int number = TestFiles::read(ini(name)).count('\n') + 1;
        appendToIni(name, line + '\n');
        return QStringLiteral("WARNING] %1:%2: ").arg(ini(name)).arg(number);
    }
};

// One row of the table: how to spoil a fresh installation, how to start the program on it, and how
// it must end. The texts to look for are not stored here, because they contain paths and ports
// that are known only once the installation exists; `prepare` builds them.
struct Mistake
{
    using Prepare = std::function<QStringList(Node&, QStringList& said)>;
    // The parameters bear the members' names. Inside an initialiser's brackets the name means the
    // parameter, so the moved function is the argument. The last two arguments may be left out by
    // rows that count no lines.
    Mistake(const char* name, const char* program, Prepare prepare, int exitCode, const QString& named = QString(),
            int errors = 0)
        : name(name), program(program), prepare(std::move(prepare)), exitCode(exitCode), namedInErrors(named),
          errorsNamingIt(errors)
    {
    }

    // Becomes the last part of the test's name, so it must be unique in the table and consist of
    // letters, digits and underscores only.
    const char* name;
    const char* program;
    /// Prepares the installation; gives the arguments, and the texts that
    /// must be said (on the terminal or in a log) in `said`.
    Prepare prepare;
    /// KeepsRunning: the daemon is stopped with SIGTERM and must end with 0.
    int exitCode;
    /// When set: the number of error lines that name it (and when none, the
    /// number of other lines, which must be one).
    QString namedInErrors;
    // Counted over the terminal and the logs together: an error that is logged once and shown once
    // on the terminal makes 2. It has no effect while namedInErrors is empty.
    int errorsNamingIt;
};

/// Everything said: the terminal, every log of the installation and the
/// node agent's fallback log.
QString inLogsOf(const Node& node)
{
    QString text;
    // Both folders are read because nca writes to tmp/ when its log folder cannot be used; the
    // test points KOVO_TMPDIR there. A folder without logs simply adds nothing.
    for (const QString& dir : {node.path(QStringLiteral("var/log")), node.path(QStringLiteral("tmp"))}) {
        for (const QFileInfo& file : QDir(dir).entryInfoList({QStringLiteral("*.log")}, QDir::Files))
            text += QString::fromUtf8(TestFiles::read(file.absoluteFilePath()));
    }
    return text;
}

// A line that goes to the terminal and to a log appears twice in the result. The error counts of
// the rows rely on that, so the two sources must not be merged into one copy of each line.
QString saidBy(const QByteArray& terminal, const Node& node)
{
    return QString::fromUtf8(terminal) + inLogsOf(node);
}

/// The lines of `text` that contain `part`.
QStringList linesWith(const QString& text, const QString& part)
{
    // The comparison is a plain search for a part of the line. An empty `part` is contained in
    // every line and therefore returns all of them, the last empty one included.
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.contains(part))
            lines << line;
    }
    return lines;
}

/// When a log or terminal line was written (to the second).
QDateTime writtenAt(const QString& line)
{
    // The stamp is recognised by the blank, the letter p and the digit that follow the time, so a
    // date inside a message is not taken for it. Only the part in brackets is captured, and the
    // expression is compiled once for all calls.
    static const QRegularExpression stamp(QStringLiteral("(\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d) p\\d"));
    const QRegularExpressionMatch match = stamp.match(line);
    // A line without a stamp, such as the continuation of a longer message, gives an invalid time.
    // Callers have to ask isValid() before they compare.
    return match.hasMatch() ? QDateTime::fromString(match.captured(1), QStringLiteral("dd.MM.yyyy hh:mm:ss"))
                            : QDateTime();
}

// The order of the texts does not matter. An empty list is satisfied at once.
bool saysAll(const QString& text, const QStringList& said)
{
    for (const QString& part : said) {
        if (!text.contains(part))
            return false;
    }
    return true;
}

/// What every daemon says of an ini file that does not exist.
QString missingIni(const QString& path)
{
    // The path is used twice through the same mark. Passing both values in one arg() call replaces
    // them together, so a percent sign in the path is not taken for the place of the rule.
    return QStringLiteral("Error to access the %1 file (is not a regular file/directory or it does not exists): "
                          "%1 does not exist; %2")
        .arg(path, Rule);
}

/// The daemon started in the foreground on its ini file.
QStringList inForeground(const char* program, const Node& n)
{
    // The three forms differ: taskd wants its ini file after -f, nca wants the path first and -e
    // behind it, and the others take -e and then the path. For "eventd" the last form gives "-e"
    // and etc/eventd.ini.
    const QByteArray name(program);
    if (name == "taskd")
        return {"-e", "-f", n.ini("taskd.ini")};
    if (name == "nca")
        return {n.ini("nca.ini"), "-e"};
    return {"-e", n.ini(QByteArray(name + ".ini").constData())};
}

/// A daemon whose MySQL server is away (silent: it takes connections and
/// never answers) waits for it and says why. With `ownIni` the server is set
/// in the daemon's own ini file (only the job queue daemon has such keys),
/// and the reason names that file, never the installation's.
Mistake mysqlAway(const char* name, const char* program, bool silent, bool ownIni = false)
{
    // Held as a QByteArray so that == compares the letters; two `const char*` would be compared by
    // address.
    const QByteArray daemon(program);
    const bool nca = daemon == "nca";
    // The function below runs long after this call has returned, so it captures by value. The
    // pointer `program` stays valid because the rows pass string literals.
    return Mistake(
        name, program,
        [program, silent, ownIni, nca, daemon](Node& n, QStringList& said) {
            // The agent says it once, with what to mend, in its log and on the terminal.
            if (nca)
                said << QStringLiteral("ERROR] Failed to created database connection: Failed to allocate QMYSQL "
                                       "connection, reason: ");
            // Must be the last text added to `said`: waitsForMysql below takes said.last() as the
            // reason it looks for in the logs and on standard error.
            said << (silent ? n.silentMysql(ownIni) : n.unreachableMysql(ownIni));
            // With the server set in taskd.ini the other file has no part in the failure, and a
            // message that sent the operator there would mislead.
            if (ownIni)
                n.notSaid << QStringLiteral("etc/kovo_database.ini");
            // apd fails first in its status reporter, then in its main
            // loop; eventd fails at each retry, a second apart here.
            if (daemon == "eventd")
                n.environment << qMakePair(QStringLiteral("KOVO_EVENTD_DB_RETRY_DELAY"), QStringLiteral("1"));
            // Two failures have to be logged by apd and eventd before the stop. That shows that
            // standard error still tells the outage once when the log already holds it twice; for
            // the other two programs the first failure is enough.
            n.waitsForMysql(said.last(), daemon == "apd" || daemon == "eventd" ? 2 : 1);
            // The failure has to be handled as an expected one and not reach the program's last
            // handler.
            if (nca)
                n.notSaid << QStringLiteral("Unhandled exception");
            return inForeground(program, n);
        },
        KeepsRunning, nca ? QStringLiteral("etc/kovo_database.ini") : QString(), nca ? 2 : 0);
}

// The table behind the parameterised test: each row becomes a test of its own, and a new mistake
// needs only a new row. The functions in it do nothing until the test body calls them, so building
// the list touches no installation.
const QList<Mistake>& mistakes()
{
    static const QList<Mistake> all{
        // --- no ini file named: the usage (apd, as its command line is defined, ends with 1 and
        // no word)
        {"TaskdWithoutArguments", "taskd",
         [](Node&, QStringList& said) {
             said << QStringLiteral("Usage: taskd [-i] [-e] -f <config_file>");
             return QStringList{};
         },
         1},
        {"EventdWithoutArguments", "eventd",
         [](Node&, QStringList& said) {
             said << QStringLiteral("-i <Eventd ini file>");
             return QStringList{};
         },
         1},
        {"NcaWithoutArguments", "nca",
         [](Node&, QStringList& said) {
             said << QStringLiteral("<path to nca.ini> [-e]");
             return QStringList{};
         },
         1},

        // --- the ini file: missing, a directory, a copy outside the installation
        {"TaskdMissingIni", "taskd",
         [](Node& n, QStringList& said) {
             said << missingIni(n.missing("taskd.ini"));
             said << QStringLiteral("Error reading configuration:");
             // Here -e keeps taskd in the foreground. The row after this one leaves it out.
             return QStringList{"-e", "-i", "-f", n.missing("taskd.ini")};
         },
         1},
        {"TaskdMissingIniBeforeDetaching", "taskd",
         [](Node& n, QStringList& said) {
             // Without -e the program would detach. The missing file has to be noticed before
             // that, while the caller still has the terminal and can receive exit code 1 from the
             // process it started.
             said << missingIni(n.missing("taskd.ini"));
             return QStringList{"-f", n.missing("taskd.ini")};
         },
         1},
        {"TaskdDirectoryAsIni", "taskd",
         [](Node& n, QStringList& said) {
             // The first mark stands for the etc folder in both places, so the message ends with
             // the path the operator should have given, such as "(/x/etc/taskd.ini)" for "/x/etc".
             said << QStringLiteral(
                         "%1 is a directory, not an ini file: give the path of taskd.ini itself; %2 (%1/taskd.ini)")
                         .arg(n.path(QStringLiteral("etc")), Rule);
             return QStringList{"-e", "-i", "-f", n.path(QStringLiteral("etc"))};
         },
         1},
        {"TaskdIniOutsideTheInstallation", "taskd",
         [](Node& n, QStringList& said) {
             const QString copy = n.copied("taskd.ini");
             // The parent of the ini file's folder is taken for the installation. For a copy in
             // /tmp/abc the file missed is /tmp/abc/../share/descriptors/taskd.xml, and the
             // message must show it in its clean form, /tmp/share/descriptors/taskd.xml.
             said << QStringLiteral("The ini file %1 is outside an installation's etc/ directory: %2 does not exist")
                         .arg(copy,
                              QDir::cleanPath(n.outside.path() + QStringLiteral("/../share/descriptors/taskd.xml")));
             return QStringList{"-e", "-i", "-f", copy};
         },
         1},
        {"EventdMissingIni", "eventd",
         [](Node& n, QStringList& said) {
             said << missingIni(n.missing("eventd.ini"));
             return QStringList{n.missing("eventd.ini")};
         },
         1},
        {"EventdDirectoryAsIni", "eventd",
         [](Node& n, QStringList& said) {
             said << QStringLiteral("is a directory, not an ini file: give the path of eventd.ini itself");
             return QStringList{"-e", n.path(QStringLiteral("etc"))};
         },
         1},
        {"EventdIniOutsideTheInstallation", "eventd",
         [](Node& n, QStringList& said) {
             const QString copy = n.copied("eventd.ini");
             said << QStringLiteral("The ini file %1 is outside an installation's etc/ directory").arg(copy)
                  << QStringLiteral("share/descriptors/eventd.xml does not exist");
             return QStringList{"-e", copy};
         },
         1},
        {"EventdIniAfterDashIAsTheUsageWritesIt", "eventd",
         [](Node& n, QStringList& said) {
             said << QStringLiteral("Eventd Verbosity Level:");
             // The usage text names -i before the file, while the other eventd rows pass the path
             // alone. Both forms have to start the daemon.
             return QStringList{"-e", "-i", n.ini("eventd.ini")};
         },
         KeepsRunning},
        {"ApdUnknownOptionBeforeDetaching", "apd",
         [](Node& n, QStringList& said) {
             // As -e is missing, this also checks that the command line is judged before the
             // program detaches.
             said << QStringLiteral("Unknown option 'bogus'.");
             return QStringList{n.ini("apd.ini"), "--bogus"};
         },
         1},
        {"ApdMissingIniBeforeDetaching", "apd",
         [](Node& n, QStringList& said) {
             said << missingIni(n.missing("apd.ini"));
             said << QStringLiteral("KClusterDaemon::serviceInit");
             return QStringList{n.missing("apd.ini")};
         },
         1},
        {"ApdDirectoryAsIni", "apd",
         [](Node& n, QStringList& said) {
             said << QStringLiteral("is a directory, not an ini file: give the path of apd.ini itself");
             return QStringList{"-e", n.path(QStringLiteral("etc"))};
         },
         1},
        {"ApdIniOutsideTheInstallation", "apd",
         [](Node& n, QStringList& said) {
             const QString copy = n.copied("apd.ini");
             // The second text differs from daemon to daemon, as each stops at the first file of
             // the installation that it misses: for apd this is the descriptor of the global
             // directives, for taskd and eventd their own descriptor.
             said << QStringLiteral("The ini file %1 is outside an installation's etc/ directory").arg(copy)
                  << QStringLiteral("share/descriptors/KovoGlobalDirectives.xml does not exist");
             return QStringList{"-e", copy};
         },
         1},
        {"NcaMissingIni", "nca",
         [](Node& n, QStringList& said) {
             said << missingIni(n.missing("nca.ini"));
             said << QStringLiteral("The configuration could not be loaded; going down");
             return QStringList{n.missing("nca.ini")};
         },
         1},
        {"NcaDirectoryAsIni", "nca",
         [](Node& n, QStringList& said) {
             said << QStringLiteral("is a directory, not an ini file: give the path of nca.ini itself");
             return QStringList{n.path(QStringLiteral("etc")), "-e"};
         },
         1},
        {"NcaIniOutsideTheInstallation", "nca",
         [](Node& n, QStringList& said) {
             const QString copy = n.copied("nca.ini");
             // nca misses the global ini file in etc/ first, and not a descriptor as the other
             // three do.
             said << QStringLiteral("The ini file %1 is outside an installation's etc/ directory").arg(copy)
                  << QStringLiteral("etc/KovoGlobalDirectives.ini does not exist");
             return QStringList{copy, "-e"};
         },
         1},

        // --- a database file that holds something else
        {"ApdDatabaseThatIsNotSqlite", "apd",
         [](Node& n, QStringList& said) {
             n.notADatabase("deployment.db");
             const QString reason = QStringLiteral("The database file %1 is not an SQLite database (file is not a "
                                                   "database)")
                                        .arg(n.path(QStringLiteral("var/db/deployment.db")));
             said << reason << QStringLiteral("Failure during initialization") << QStringLiteral("Going down");
             // The level is part of the text, so a bare repetition of the reason without "ERROR]"
             // does not count on standard error.
             n.onStderr << QStringLiteral("ERROR] ") + reason;
             return QStringList{"-e", n.ini("apd.ini")};
         },
         // In its log, and on the terminal.
         1, QStringLiteral("deployment.db"), 2},
        {"TaskdDatabaseThatIsNotSqlite", "taskd",
         [](Node& n, QStringList& said) {
             n.notADatabase("jobqueue.db");
             // Retried at every round (the second time at DBG1): one error in
             // the log, and the same on the terminal.
             TestFiles::setIniDirectives(n.ini("taskd.ini"), {{"kovo_jobqueue.idle_timeout", "1"},
                                                              {"kovo_jobqueue.daemon.log_verbosity_level", "4"}});
             const QString text = QStringLiteral("Cannot connect to DB: The database file %1 is not an SQLite database "
                                                 "(file is not a database)")
                                      .arg(n.path(QStringLiteral("var/db/jobqueue.db")));
             // Waiting for the DBG1 line keeps taskd alive until it has tried a second time.
             // Without it the daemon would be stopped after the first error, and the count of 2
             // would not show that later rounds add no further errors.
             said << QStringLiteral("ERROR] ") + text << QStringLiteral("DBG1] ") + text
                  << QStringLiteral("Job Queue daemon started at pid");
             return QStringList{"-e", "-f", n.ini("taskd.ini")};
         },
         KeepsRunning, QStringLiteral("jobqueue.db"), 2},
        {"NcaDatabaseThatIsNotSqlite", "nca",
         [](Node& n, QStringList& said) {
             n.notADatabase("nca.db");
             const QString reason = QStringLiteral("Error occured while loading configuration: The database file %1 "
                                                   "is not an SQLite database (file is not a database)")
                                        .arg(n.path(QStringLiteral("var/db/nca.db")));
             said << reason << QStringLiteral("The configuration could not be loaded; going down");
             n.onStderr << QStringLiteral("ERROR] ") + reason;
             return QStringList{n.ini("nca.ini"), "-e"};
         },
         1, QStringLiteral("nca.db"), 2},
        {"EventdDatabaseThatIsNotSqlite", "eventd",
         [](Node& n, QStringList& said) {
             n.notADatabase("monitor.db");
             const QString reason = QStringLiteral("The database file %1 is not an SQLite database (file is not a "
                                                   "database)")
                                        .arg(n.path(QStringLiteral("var/db/monitor.db")));
             said << reason;
             n.onStderr << QStringLiteral("ERROR] ") + reason;
             return QStringList{"-e", n.ini("eventd.ini")};
         },
         1, QStringLiteral("monitor.db"), 2},
        {"TaskdBindingThatIsNoUrl", "taskd",
         [](Node& n, QStringList& said) {
             // The bracket of the IPv6 address is not closed, so the value is no URL. The
             // directive is set first and looked up afterwards, as only the changed file gives the
             // right line number. This row expects exit code 2, unlike the rows whose start is
             // refused with 1.
             TestFiles::setIniDirectives(n.ini("taskd.ini"), {{"kovo_jobqueue.binding", "tcp://[::1"}});
             // The whole value, and the line to mend.
             const QString reason = QStringLiteral("Unhandled exception: Invalid binding - tcp://[::1 "
                                                   "(kovo_jobqueue.binding at %1)")
                                        .arg(n.whereSet("taskd.ini", "kovo_jobqueue.binding"));
             said << reason;
             n.onStderr << QStringLiteral("ERROR] ") + reason;
             return QStringList{"-e", "-f", n.ini("taskd.ini")};
         },
         2},

        // --- a log folder that does not exist
        {"TaskdLogFolderMissing", "taskd",
         [](Node& n, QStringList& said) {
             // The line feed belongs to the expected text: the message has to end there, with
             // nothing added behind it. The row's count of 0 errors further demands that exactly
             // one line, and not an error line, says so.
             said << QStringLiteral("Cannot open the log file %1/taskd.log (No such file or directory): its lines go "
                                    "to standard error\n")
                         .arg(n.noLogDir())
                  << QStringLiteral("Job Queue daemon started at pid");
             return QStringList{"-e", "-f", n.ini("taskd.ini")};
         },
         KeepsRunning, QStringLiteral("Cannot open the log file"), 0},
        {"EventdLogFolderMissing", "eventd",
         [](Node& n, QStringList& said) {
             said << QStringLiteral("Cannot open the log file %1/eventd.log (No such file or directory): its lines go "
                                    "to standard error\n")
                         .arg(n.noLogDir())
                  << QStringLiteral("Eventd Verbosity Level:");
             return QStringList{"-e", n.ini("eventd.ini")};
         },
         KeepsRunning, QStringLiteral("Cannot open the log file"), 0},
        {"ApdLogFolderMissing", "apd",
         [](Node& n, QStringList& said) {
             // The folder is set once and its name used for both logs that apd opens. Each must be
             // reported, but the row counts only the line for apd.log; counting the shared
             // beginning would find two lines and break the rule of one.
             const QString dir = n.noLogDir();
             for (const char* log : {"apd.log", "statistics.log"})
                 said << QStringLiteral("Cannot open the log file %1/%2 (No such file or directory): its lines go "
                                        "to standard error\n")
                             .arg(dir, QLatin1String(log));
             said << QStringLiteral("Starting up...");
             return QStringList{"-e", n.ini("apd.ini")};
         },
         KeepsRunning, QStringLiteral("apd.log (No such file or directory)"), 0},
        {"NcaLogFolderMissing", "nca",
         [](Node& n, QStringList& said) {
             // The database ends the start once the log is set up.
             n.notADatabase("nca.db");
             // Unlike the other daemons, nca moves on to a log in tmp/ and not to standard error.
             // inLogsOf reads that file too, so the message is found even if it is written only
             // there.
             said << QStringLiteral("Cannot open the log file %1/nca.log (No such file or directory): its lines go "
                                    "to %2/nca.log\n")
                         .arg(n.noLogDir(), n.path(QStringLiteral("tmp")));
             return QStringList{n.ini("nca.ini"), "-e"};
         },
         1, QStringLiteral("Cannot open the log file"), 0},

        // --- names no descriptor declares, values that do not convert
        {"ApdMistypedDirectives", "apd",
         [](Node& n, QStringList& said) {
             // Taken before the three lines are appended, so it is the number of the first of
             // them. With 30 lines in the file the warnings must name 31, 32 and 33.
             const int first = TestFiles::read(n.ini("apd.ini")).count('\n') + 1;
             n.appendToIni("apd.ini", "kovo_deployment.tasks_check_intervl=1\n"
                                      "kovo_deployment.tasks_check_interval=1x\n"
                                      "kovo_deployment.operations.retry_count=-5\n");
             // Only the file is filled in here. The second mark stays open, and each at.arg(...)
             // below makes its own copy with another line number.
             const QString at = QStringLiteral("WARNING] %1:%2: ").arg(n.ini("apd.ini"));
             // The three lines show three outcomes: an unknown name is ignored, "1x" does not
             // convert and gives 0, and -5 is a number outside the range that is reported and used
             // all the same.
             said << at.arg(first) + QStringLiteral("kovo_deployment.tasks_check_intervl is no directive of "
                                                    "kovo_deployment; its value is not used")
                  << at.arg(first + 1) + QStringLiteral("kovo_deployment.tasks_check_interval=1x is not a whole "
                                                        "number; 0 is used")
                  << at.arg(first + 2) + QStringLiteral("kovo_deployment.operations.retry_count=-5 lies outside its "
                                                        "range (0 to 100); -5 is used")
                  << QStringLiteral("Starting up...");
             return QStringList{"-e", n.ini("apd.ini")};
         },
         KeepsRunning},
        {"TaskdMistypedDirectives", "taskd",
         [](Node& n, QStringList& said) {
             const int first = TestFiles::read(n.ini("taskd.ini")).count('\n') + 1;
             // Both lines are appended in one call, so the second warning has to name the line
             // after the first.
             n.appendToIni("taskd.ini", "kovo_jobqueue.max_http_jobz=3\nkovo_jobqueue.max_http_jobs=1x\n");
             const QString at = QStringLiteral("WARNING] %1:%2: ").arg(n.ini("taskd.ini"));
             said << at.arg(first) + QStringLiteral("kovo_jobqueue.max_http_jobz is no directive of kovo_jobqueue; "
                                                    "its value is not used")
                  << at.arg(first + 1) +
                         QStringLiteral("kovo_jobqueue.max_http_jobs=1x is not a whole number; 0 is used")
                  << QStringLiteral("Job Queue daemon started at pid");
             return QStringList{"-e", "-f", n.ini("taskd.ini")};
         },
         KeepsRunning},
        {"EventdMistypedDirectives", "eventd",
         [](Node& n, QStringList& said) {
             const int first = TestFiles::read(n.ini("eventd.ini")).count('\n') + 1;
             n.appendToIni("eventd.ini", "kovo_monitor.daemon.log_verbosty=3\n");
             said << QStringLiteral("WARNING] %1:%2: kovo_monitor.daemon.log_verbosty is no directive of kovo_monitor; "
                                    "its value is not used")
                         .arg(n.ini("eventd.ini"))
                         .arg(first);
             return QStringList{"-e", n.ini("eventd.ini")};
         },
         KeepsRunning},
        {"NcaMistypedDirectives", "nca",
         [](Node& n, QStringList& said) {
             const int first = TestFiles::read(n.ini("nca.ini")).count('\n') + 1;
             n.appendToIni("nca.ini", "kovo_server_daemon.tasks_check_interval=often\n");
             // The database ends the start once the configuration is read.
             n.notADatabase("nca.db");
             said << QStringLiteral("WARNING] %1:%2: kovo_server_daemon.tasks_check_interval=often is not a whole "
                                    "number; 0 is used")
                         .arg(n.ini("nca.ini"))
                         .arg(first);
             return QStringList{n.ini("nca.ini"), "-e"};
         },
         1},

        // --- ini lines that give no value, and log levels that would hide the warnings
        {"ApdDirectiveWithAMistypedPrefix", "apd",
         [](Node& n, QStringList& said) {
             // appendedLine changes the ini file while the expected text is being built. The call
             // therefore belongs here, before the daemon starts, and must not be repeated just to
             // get the text again.
             said << n.appendedLine("apd.ini", "kovo_deploymnt.tasks_check_interval=5") +
                         QStringLiteral("kovo_deploymnt.tasks_check_interval does not begin with kovo_deployment.; "
                                        "its value is not used")
                  << QStringLiteral("Starting up...");
             return QStringList{"-e", n.ini("apd.ini")};
         },
         KeepsRunning},
        {"TaskdLineWithoutEquals", "taskd",
         [](Node& n, QStringList& said) {
             said << n.appendedLine("taskd.ini", "kovo_jobqueue.max_http_jobs 3") +
                         QStringLiteral("\"kovo_jobqueue.max_http_jobs 3\" is no name=value line; it is not used")
                  << QStringLiteral("Job Queue daemon started at pid");
             return QStringList{"-e", "-f", n.ini("taskd.ini")};
         },
         KeepsRunning},
        {"EventdSectionHeading", "eventd",
         [](Node& n, QStringList& said) {
             // The heading is not taken as a prefix for the lines after it. It changes nothing but
             // has to be named, since an operator used to sections would expect an effect.
             said << n.appendedLine("eventd.ini", "[kovo_monitor]") +
                         QStringLiteral("[kovo_monitor]: this file has no sections; the lines after it are read as "
                                        "if it were not there");
             return QStringList{"-e", n.ini("eventd.ini")};
         },
         KeepsRunning},
        {"NcaValueWithAnUnclosedQuote", "nca",
         [](Node& n, QStringList& said) {
             // The whole line is dropped, so no half-read address is used. The message repeats it
             // with its open quote, so that it can be found in the file.
             said << n.appendedLine("nca.ini", "kovo_server_daemon.node_ip=\"10.0.0.1") +
                         QStringLiteral("kovo_server_daemon.node_ip=\"10.0.0.1: the value's double quote is not "
                                        "closed; the line is not used");
             n.notADatabase("nca.db");
             return QStringList{n.ini("nca.ini"), "-e"};
         },
         1},
        {"NcaLevelThatIsNotANumber", "nca",
         [](Node& n, QStringList& said) {
             // A level that cannot be read must not silence the warning about itself: the default
             // 2 applies, and at that level the line still has to reach the log.
             const QString warning = n.appendedLine("nca.ini", "kovo_server_daemon.log_verbosity_level=abc") +
                                     QStringLiteral("kovo_server_daemon.log_verbosity_level=abc is not a whole "
                                                    "number; the default 2 is used");
             said << warning;
             // On the terminal too, and the log at the default level keeps it.
             n.onTerminal << warning.mid(warning.indexOf(QLatin1Char(' ')));
             // The level's word is cut off at the first blank: from "WARNING] /x/etc/nca.ini:41:
             // ..." the text " /x/etc/nca.ini:41: ..." remains. The check then holds however the
             // log writes the level.
             n.inLogs << QStringLiteral("NCA ") << warning.mid(warning.indexOf(QLatin1Char(' ')));
             n.notADatabase("nca.db");
             return QStringList{n.ini("nca.ini"), "-e"};
         },
         1},
        {"EventdLevelOutsideItsValues", "eventd",
         [](Node& n, QStringList& said) {
             // For a level the fallback is the default 2, unlike retry_count in the apd row above,
             // where the same -5 is reported but used.
             const QString warning = n.appendedLine("eventd.ini", "kovo_monitor.daemon.log_verbosity=-5") +
                                     QStringLiteral("kovo_monitor.daemon.log_verbosity=-5 is not one of 0, 1, 2, 3, "
                                                    "4, 5; the default 2 is used");
             said << warning;
             n.onTerminal << warning.mid(warning.indexOf(QLatin1Char(' ')));
             n.inLogs << warning.mid(warning.indexOf(QLatin1Char(' ')));
             return QStringList{"-e", n.ini("eventd.ini")};
         },
         KeepsRunning},
        // --- the global directives file, checked by every daemon that reads it
        {"ApdGlobalPortThatIsNoNumberAndASection", "apd",
         [](Node& n, QStringList& said) {
             // Each call counts the lines present at that moment, so the two warnings carry
             // neighbouring numbers. The value "80x" gives way to the default 10083, not to 0 as
             // with the daemons' own directives above.
             said << n.appendedLine("KovoGlobalDirectives.ini", "kovo.user_webserver_port=80x") +
                         QStringLiteral("kovo.user_webserver_port=80x is not a whole number; the default 10083 is used")
                  << n.appendedLine("KovoGlobalDirectives.ini", "[kovo]") +
                         QStringLiteral("[kovo]: this file has no sections; the lines after it are read as if it "
                                        "were not there")
                  << QStringLiteral("Starting up...");
             // filter() keeps only the texts that contain this file name. "Starting up..." stays
             // out, as nothing is demanded of how often it is said.
             n.onceEach << said.filter(QStringLiteral("KovoGlobalDirectives.ini:"));
             return QStringList{"-e", n.ini("apd.ini")};
         },
         KeepsRunning},
        {"TaskdGlobalLineWithoutEqualsAndAPortOutsideItsRange", "taskd",
         [](Node& n, QStringList& said) {
             // A number outside the range is treated differently from text that is no number:
             // 70000 is reported and still used, while "80x" in the row above is replaced by the
             // default.
             said << n.appendedLine("KovoGlobalDirectives.ini", "kovo.node_id 3") +
                         QStringLiteral("\"kovo.node_id 3\" is no name=value line; it is not used")
                  << n.appendedLine("KovoGlobalDirectives.ini", "kovo.user_webserver_port=70000") +
                         QStringLiteral("kovo.user_webserver_port=70000 lies outside its range (1 to 65535); 70000 is "
                                        "used")
                  << QStringLiteral("Job Queue daemon started at pid");
             n.onceEach << said.filter(QStringLiteral("KovoGlobalDirectives.ini:"));
             return QStringList{"-e", "-f", n.ini("taskd.ini")};
         },
         KeepsRunning},
        {"EventdGlobalFlagThatIsNoBoolean", "eventd",
         [](Node& n, QStringList& said) {
             said << n.appendedLine("KovoGlobalDirectives.ini", "kovo.monitor_disable_event_buffering=maybe") +
                         QStringLiteral("kovo.monitor_disable_event_buffering=maybe is not one of 1, 0, yes, no, on, "
                                        "off; the default 0 is used");
             n.onceEach << said.filter(QStringLiteral("KovoGlobalDirectives.ini:"));
             return QStringList{"-e", n.ini("eventd.ini")};
         },
         KeepsRunning},
        {"NcaGlobalPortThatIsNoNumber", "nca",
         [](Node& n, QStringList& said) {
             said << n.appendedLine("KovoGlobalDirectives.ini", "kovo.user_webserver_port=80x") +
                         QStringLiteral("kovo.user_webserver_port=80x is not a whole number; the default 10083 is used")
                  << n.appendedLine("KovoGlobalDirectives.ini", "user webserver port") +
                         QStringLiteral("\"user webserver port\" is no name=value line; it is not used");
             // Added after the two lines of the global file, but the order does not matter: both
             // files are ready before nca starts, and the broken database only ends the start
             // after the configuration has been read.
             n.notADatabase("nca.db");
             n.onceEach << said.filter(QStringLiteral("KovoGlobalDirectives.ini:"));
             return QStringList{n.ini("nca.ini"), "-e"};
         },
         1},

        {"TaskdOnDatabaseFilesItMakesItself", "taskd",
         [](Node& n, QStringList& said) {
             // Whether the files existed does not matter, as remove() merely returns false for a
             // missing one. What counts is that taskd finds neither of them and has to make both.
             for (const char* file : {"var/db/jobqueue.db", "var/db/statistics.db"})
                 QFile::remove(n.path(QLatin1String(file)));
             TestFiles::setIniDirectives(n.ini("taskd.ini"), {{"kovo_jobqueue.daemon.log_verbosity_level", "4"}});
             // Said once the insights found their tables, and found them empty.
             said << QStringLiteral("Insight DB is empty") << QStringLiteral("Job Queue daemon started at pid");
             // Forbids an error line about anything at all, on the terminal and in the logs, so a
             // query that ran before its table existed would show if it were logged as an error.
             n.notSaid << QStringLiteral("ERROR]");
             return QStringList{"-e", "-f", n.ini("taskd.ini")};
         },
         KeepsRunning},

        // --- a cluster database that cannot be reached: nothing listens, or the
        // server never answers
        mysqlAway("ApdMysqlUnreachable", "apd", false),
        mysqlAway("ApdMysqlSilent", "apd", true),
        mysqlAway("TaskdMysqlUnreachable", "taskd", false),
        mysqlAway("TaskdMysqlSilent", "taskd", true),
        mysqlAway("TaskdMysqlOfItsOwnIniUnreachable", "taskd", false, true),
        mysqlAway("TaskdMysqlOfItsOwnIniSilent", "taskd", true, true),
        mysqlAway("EventdMysqlUnreachable", "eventd", false),
        mysqlAway("EventdMysqlSilent", "eventd", true),
        mysqlAway("NcaMysqlUnreachable", "nca", false),
        mysqlAway("NcaMysqlSilent", "nca", true),
    };
    // The list is a static local, so the reference stays valid until the program ends.
    return all;
}

// GoogleTest finds this function through the namespace of Mistake, so it has to stay beside the
// type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Mistake& mistake, std::ostream* out)
{
    *out << mistake.name;
}

// Holds the process outside the test body, because an ASSERT leaves the body at once and the
// daemon must still be ended then.
class DaemonMistakesTest : public ::testing::TestWithParam<Mistake>
{
protected:
    void TearDown() override
    {
        // Does nothing after a normal run, where the body has already waited for the end.
        // Otherwise the process is killed outright, since a daemon that ignored its SIGTERM would
        // not heed another.
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(10000);
        }
    }
    QProcess _process;
};

TEST_P(DaemonMistakesTest, SaysWhatIsWrongAndEndsAsItShould)
{
    // The course is the same for every row: spoil the installation, start the program, wait until
    // it has said enough, stop it if it keeps running, and only then compare. Nearly all
    // comparisons are EXPECTs, so that one run shows everything that is wrong with a case.
    const Mistake& mistake = GetParam();
    Node node;
    ASSERT_TRUE(node.install.isValid());
    ASSERT_TRUE(node.outside.isValid());
    QStringList said;
    // Has to come before the start. It writes the ini and database files that the program reads,
    // and fills the lists and limits of `node` that are used from here on.
    const QStringList arguments = mistake.prepare(node, said);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KOVO_TMPDIR"), node.path(QStringLiteral("tmp")));
    // A value in the environment of whoever runs the tests could change what goes to standard
    // error, which the checks below count line by line.
    env.remove(QStringLiteral("KOVO_LOG_STDERR"));
    for (const auto& variable : node.environment)
        env.insert(variable.first, variable.second);
    _process.setProcessEnvironment(env);
    // The program is started directly and not through a control script, so the exit code and both
    // output streams are its own.
    _process.start(daemonBinary(mistake.program), arguments);
    ASSERT_TRUE(_process.waitForStarted(LongWaitMs));

    QByteArray terminal;
    QByteArray stderrText;
    // Adds what has arrived since the last call. It is called in the loop and once more after the
    // end, as the last lines may come between the two.
    const auto readTerminal = [&] {
        // Kept in a variable because reading empties the buffer, and the bytes are needed for both
        // texts. Within one call the standard output is put before the standard error, so
        // `terminal` does not show the true order between the two streams.
        const QByteArray err = _process.readAllStandardError();
        stderrText += err;
        terminal += _process.readAllStandardOutput() + err;
    };
    QElapsedTimer timer;
    timer.start();
    if (mistake.exitCode == KeepsRunning) {
        // Reads the logs anew at each call, since the daemon is still writing them.
        const auto failuresLogged = [&] { return linesWith(inLogsOf(node), node.databaseFailure).size(); };
        // The loop ends when everything has been said and enough failures are logged, when the
        // process is gone, or when the time is up. Running out of time is no failure here: the
        // comparisons below then name the text that is missing.
        while ((!saysAll(saidBy(terminal, node), said) || failuresLogged() < node.failuresBeforeStop) &&
               _process.state() != QProcess::NotRunning && timer.elapsed() < node.saidWithinMs) {
            // Wakes early for output but waits at most 200 ms, because lines that go to a log file
            // alone do not wake it and have to be looked for again.
            _process.waitForReadyRead(200);
            readTerminal();
        }
        // Must be fatal and stand before the signal. For a process that has ended processId() is
        // 0, and kill(0, ...) would send the SIGTERM to the test's own process group.
        ASSERT_NE(_process.state(), QProcess::NotRunning) << "ended early:\n" << saidBy(terminal, node).toStdString();
        ::kill(pid_t(_process.processId()), SIGTERM);
    }
    // Serves both kinds of rows: the end after the SIGTERM, and the end of a program that gives up
    // by itself.
    ASSERT_TRUE(_process.waitForFinished(node.stopWithinMs)) << saidBy(terminal, node).toStdString();
    readTerminal();
    // Put together only now, when the process has ended and its logs are complete. What the loop
    // saw may have lacked the last lines.
    const QString text = saidBy(terminal, node);
    EXPECT_EQ(_process.exitCode(), mistake.exitCode == KeepsRunning ? 0 : mistake.exitCode) << text.toStdString();
    for (const QString& part : said)
        EXPECT_TRUE(text.contains(part)) << "not said: " << part.toStdString() << "\nin:\n" << text.toStdString();
    for (const QString& part : node.onTerminal)
        EXPECT_TRUE(QString::fromUtf8(terminal).contains(part)) << "not on the terminal: " << part.toStdString()
                                                                << "\nin:\n" << terminal.toStdString();
    for (const QString& part : node.onStderr)
        EXPECT_TRUE(QString::fromUtf8(stderrText).contains(part))
            << "not on standard error: " << part.toStdString() << "\nin:\n"
            << stderrText.toStdString();
    // Looks at the terminal and the logs together, so a forbidden text fails the case wherever it
    // appears.
    for (const QString& part : node.notSaid)
        EXPECT_FALSE(text.contains(part)) << "said: " << part.toStdString() << "\nin:\n" << text.toStdString();
    const QString logs = inLogsOf(node);
    if (!node.databaseFailure.isEmpty()) {
        const QStringList failures = linesWith(logs, node.databaseFailure);
        EXPECT_GE(failures.size(), node.failuresBeforeStop) << logs.toStdString();
        // Exactly one line on standard error may name the server, however many failures the logs
        // hold. The check is fatal because told.first() below needs a line to exist.
        const QStringList told = linesWith(QString::fromUtf8(stderrText), node.databaseFailure);
        ASSERT_EQ(told.size(), 1) << stderrText.toStdString();
        EXPECT_TRUE(told.first().contains(QStringLiteral(" ERROR] Cannot connect to the database: ")))
            << told.first().toStdString();
        // The earliest time has to be searched for: the logs are joined file by file, so the first
        // line in the text need not be the oldest one.
        QDateTime first;
        for (const QString& line : failures) {
            const QDateTime at = writtenAt(line);
            if (at.isValid() && (!first.isValid() || at < first))
                first = at;
        }
        // Told with the first failure, not with a later one.
        ASSERT_TRUE(first.isValid() && writtenAt(told.first()).isValid()) << logs.toStdString();
        // The stamps have no fractions of a second. Two lines written a few hundredths apart can
        // fall on both sides of a full second, such as 07 and 08, so a difference of 1 has to be
        // allowed.
        EXPECT_LE(first.secsTo(writtenAt(told.first())), 1) << told.first().toStdString() << "\nafter:\n"
                                                             << logs.toStdString();
    }
    for (const QString& part : node.inLogs)
        EXPECT_TRUE(logs.contains(part)) << "not in a log: " << part.toStdString() << "\nin:\n" << logs.toStdString();
    for (const QString& part : node.onceEach) {
        // Drops the level's word up to the first blank, as a search for the whole text would
        // depend on how each place writes the level. The file and the line number remain, so two
        // warnings of one case are not confused.
        const QString line = part.mid(part.indexOf(QLatin1Char(' ')));
        EXPECT_EQ(QString::fromUtf8(terminal).count(line), 1) << line.toStdString() << "\non the terminal:\n"
                                                              << terminal.toStdString();
        // Counted apart from the terminal: a line shown twice there and missing in the logs would
        // otherwise add up to the right sum.
        EXPECT_EQ(logs.count(line), 1) << line.toStdString() << "\nin the logs:\n" << logs.toStdString();
    }

    // No source position, no parser noise, no statement spread over lines.
    EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("\\.(cpp|h):\\d+")))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("Can't parse XML document"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("CREATE TABLE"))) << text.toStdString();
    if (!mistake.namedInErrors.isEmpty()) {
        int errors = 0;
        int notices = 0;
        // Goes through the terminal and the logs together. Each line that contains the name falls
        // into one of two counts, decided by " ERROR]" in the same line.
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (line.contains(mistake.namedInErrors))
                ++(line.contains(QStringLiteral(" ERROR]")) ? errors : notices);
        }
        EXPECT_EQ(errors, mistake.errorsNamingIt) << text.toStdString();
        // A row that expects no error still needs the matter to be mentioned. Exactly one other
        // line must name it, so neither silence nor a repetition passes.
        if (mistake.errorsNamingIt == 0) {
            EXPECT_EQ(notices, 1) << "said once:\n" << text.toStdString();
        }
    }
}

// The row's name is the end of the test's name, as in
// "Table/DaemonMistakesTest.SaysWhatIsWrongAndEndsAsItShould/ApdMysqlSilent", so a single case can
// be chosen with a filter.
INSTANTIATE_TEST_SUITE_P(Table, DaemonMistakesTest, ::testing::ValuesIn(mistakes()),
                         [](const ::testing::TestParamInfo<Mistake>& info) { return std::string(info.param.name); });

// Each program's name gives its own build; a mistyped one fails its test
// instead of running another daemon.
TEST(DaemonBinariesTest, EachNameGivesItsProgramAndAnUnknownOneFails)
{
    for (const char* program : {"taskd", "eventd", "apd", "nca"}) {
        // Only the path is examined and nothing is started. Comparing the file name catches two
        // names that lead to the same program.
        const QFileInfo binary(daemonBinary(program));
        EXPECT_TRUE(binary.isExecutable()) << program;
        EXPECT_EQ(binary.fileName(), QLatin1String(program));
    }
    // Passes only if the statement gives exactly one non-fatal failure with this text. That
    // failure has to come from daemonBinary itself; the inner EXPECT_TRUE must hold, because a
    // path that is not empty would add a second failure.
    EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(daemonBinary("ncad").isEmpty()), "no built daemon is named \"ncad\"");
}
} // namespace
