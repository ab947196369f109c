// The tracer's dump reports against the real event daemon of the same
// installation: a written dump becomes a row of the tracing database.

#include "EventdProcess.h"
#include "TestKovoHost.h"
#include "TracerSemaphores.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

using namespace EventdTest;

namespace
{

class CalltraceEventd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(_eventd.path(QStringLiteral("var/calltrace"))));
        TracerSemaphores::makeFresh();
    }
    void TearDown() override { TracerSemaphores::removeAll(_eventd.path(QStringLiteral("tmp"))); }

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
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec("SELECT trace_id, filepath, host, originating_url, final_url, trace_size, reason, "
                           "app_id, trace_type FROM trace_files ORDER BY id")) {
                    while (q.next()) {
                        QStringList row;
                        for (int i = 0; i < 9; i++)
                            row << q.value(i).toString();
                        rows << row;
                    }
                }
            }
        }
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
                return !rows.isEmpty() && rows.last().value(0) == id;
            },
            LongWaitMs))
            << _eventd.log().toStdString() << tracerLog().toStdString();
        EXPECT_EQ(rows.last(), (QStringList{id, path, "shop.example", "/shop/cart.php?dump_data=" + QString(c.dumpData),
                                            "/shop/cart.php?dump_data=" + QString(c.dumpData),
                                            QString::number(QFileInfo(path).size()), "2", "-1", c.traceType}));
        EXPECT_TRUE(tracerLog().contains("Trace file reported to monitor"));
    }
}
