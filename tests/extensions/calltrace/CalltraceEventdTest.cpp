// The tracer's dump reports against the real event daemon of the same
// installation: a written dump becomes a row of the tracing database.

#include "EventdProcess.h"
#include "TestKovoHost.h"
#include "TracerSemaphores.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <unistd.h>

using namespace EventdTest;

namespace
{

// Runs scripted requests in a host process with the tracer loaded and polls the daemon's SQLite
// database until the dump written to disk appears as a row of trace_files. Host and daemon share
// the installation owned by _eventd: the host gets its etc directory as kovo.conf_dir, and dumps,
// log and database are read back from its var directory. A test starts the daemon first, runs the
// request, then compares the row with the dump file and the request. The two processes work
// independently, so rows are waited for instead of being read once.
class CalltraceEventd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(_eventd.path(QStringLiteral("var/calltrace"))));
        TracerSemaphores::makeFresh();
    }
    // Runs even after a failed assertion, and before _eventd is destroyed, so the tmp path is
    // still valid here.
    void TearDown() override { TracerSemaphores::removeAll(_eventd.path(QStringLiteral("tmp"))); }

    // A bad exit code is only a non-fatal failure, because the fatal ASSERT_ macros cannot be used
    // in a function that returns a value. The caller gets the result either way.
    TestKovoHost::Result run(const QByteArray& scenario)
    {
        const QStringList options{"-z", KOVO_CALLTRACE_EXT, "-d", "kovo.conf_dir=" + _eventd.path("etc"), "-d",
                                  "kovo_calltrace.log_verbosity=5"};
        TestKovoHost::Result r = TestKovoHost::runText(scenario, options);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }
    static QString traceId(const TestKovoHost::Result& r)
    {
        // The prefix with its colon and space is 21 characters long, hence mid(21) below; the two
        // must change together. An empty result means the response named no dump.
        for (const QJsonValue& line : r.requestResponse(0).value("headers").toArray()) {
            if (line.toString().startsWith("X-Kovo-Code-Tracing: "))
                return line.toString().mid(21);
        }
        return QString();
    }
    // The rows of trace_files in the installation's tracing database.
    QList<QStringList> traceFiles()
    {
        QList<QStringList> rows;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("tracing_check"));
            db.setDatabaseName(_eventd.path(QStringLiteral("var/db/calltrace.db")));
            // A failed open or query, for instance while the table does not exist yet, gives an
            // empty list and no test failure, so waitUntil can simply call again.
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec("SELECT trace_id, filepath, host, originating_url, final_url, trace_size, reason, "
                           "app_id, trace_type FROM trace_files ORDER BY id")) {
                    while (q.next()) {
                        QStringList row;
                        // Nine is the number of columns in the SELECT, and their order is the
                        // order of the expected lists in the tests.
                        for (int i = 0; i < 9; i++)
                            row << q.value(i).toString();
                        rows << row;
                    }
                }
            }
        }
        // Qt wants no QSqlDatabase or QSqlQuery object left on a connection that is removed, which
        // is why db and q live in the inner block.
        QSqlDatabase::removeDatabase(QStringLiteral("tracing_check"));
        return rows;
    }
    QString tracerLog() const
    {
        return QString::fromUtf8(_eventd._install.readFile(QStringLiteral("var/log/code_tracing.log")));
    }

    EventdProcess _eventd;
};

} // namespace

TEST_F(CalltraceEventd, EveryWrittenDumpIsStoredByTheEventDaemon)
{
    _eventd.startReady();
    struct Case {
        const char* dumpData;
        const char* traceType;
    };
    // Both passes share one daemon and one database, so rows add up.
    for (const Case& c : {Case{"1", "0"}, Case{"2", "1"}}) {
        const TestKovoHost::Result r = run(QByteArray(R"({"uri": "/shop/cart.php?dump_data=)") + c.dumpData
                                           + R"(", "headers": {"Host": "shop.example"},
            "script": [{"call": "work", "args": [1], "def_line": 2, "body": [{"return": 2}]}]})");
        const QString id = traceId(r);
        ASSERT_FALSE(id.isEmpty()) << tracerLog().toStdString();
        const QString path = _eventd.path(QStringLiteral("var/calltrace/dump.")) + id;
        ASSERT_TRUE(QFileInfo(path).isFile()) << qPrintable(path) << tracerLog().toStdString();
        QList<QStringList> rows;
        ASSERT_TRUE(waitUntil(
            [&] {
                rows = traceFiles();
                // On the second pass the first row is already there, so a non-empty table proves
                // nothing; the newest row must carry this id.
                return !rows.isEmpty() && rows.last().value(0) == id;
            },
            LongWaitMs))
            << _eventd.log().toStdString() << tracerLog().toStdString();
        // The size is the file's real size on disk. For dump_data=2 the row ends in "2", "-1",
        // "1": the reason stays 2 and only the trace type changes.
        EXPECT_EQ(rows.last(), (QStringList{id, path, "shop.example", "/shop/cart.php?dump_data=" + QString(c.dumpData),
                                            "/shop/cart.php?dump_data=" + QString(c.dumpData),
                                            QString::number(QFileInfo(path).size()), "2", "-1", c.traceType}));
        EXPECT_TRUE(tracerLog().contains("Trace file reported to monitor"));
    }
}

TEST_F(CalltraceEventd, ADumpOfAWorkerKilledByItsSignalIsStoredToo)
{
    // The trace-buffer semaphore is made with the web server's ids.
    const QString global = QStringLiteral("etc/KovoGlobalDirectives.ini");
    _eventd._install.writeFile(global, _eventd._install.readFile(global)
                                           + QStringLiteral("\nkovo.httpd_uid=%1\nkovo.httpd_gid=%2\n")
                                                 .arg(getuid())
                                                 .arg(getgid())
                                                 .toUtf8());
    _eventd.startReady();
    // Tracing comes from trace_enable here, not from dump_data in the uri. With --fork the signal
    // kills a worker, and the host lives on to report the death.
    const QStringList options{"-z", KOVO_CALLTRACE_EXT, "-d", "kovo.conf_dir=" + _eventd.path("etc"), "-d",
                              "kovo_calltrace.trace_enable=1", "--fork", "--sapi", "apache2handler"};
    const TestKovoHost::Result r = TestKovoHost::runText(
        R"({"requests": [{"worker": 1, "uri": "/shop/pay.php", "headers": {"Host": "shop.example"},
            "script": [{"call": "f", "args": ["x"], "body": [{"crash": "SIGSEGV"}]}]}]})",
        options);
    const QJsonArray requests = r.output.value("requests").toArray();
    ASSERT_EQ(requests.size(), 1) << r.stderrText.constData();
    ASSERT_EQ(requests[0].toObject().value("died").toObject().value("name").toString(), "SIGSEGV");

    const QDir dir(_eventd.path(QStringLiteral("var/calltrace")));
    const QStringList dumps = dir.entryList({"dump.*"}, QDir::Files);
    ASSERT_EQ(dumps.size(), 1) << tracerLog().toStdString();
    // No response header is read for the crashed request; the id is what follows the five
    // characters of "dump." in the file name.
    const QString id = dumps[0].mid(5);
    const QString path = dir.filePath(dumps[0]);
    QList<QStringList> rows;
    ASSERT_TRUE(waitUntil(
        [&] {
            rows = traceFiles();
            return !rows.isEmpty();
        },
        LongWaitMs))
        << _eventd.log().toStdString() << tracerLog().toStdString();
    // Comparing the whole list also proves that there is just one row. The reason is 3 here,
    // against 2 for a requested dump.
    EXPECT_EQ(rows, (QList<QStringList>{{id, path, "shop.example", "/shop/pay.php", "/shop/pay.php",
                                         QString::number(QFileInfo(path).size()), "3", "-1", "0"}}));
}
