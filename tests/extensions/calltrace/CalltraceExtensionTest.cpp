// The code tracer extension in the request host: its start-up, the records a
// traced request leaves in its trace buffer (rendered record by record by the
// tests' build of the dump step), who may ask for a dump, the trace-buffer
// semaphore across worker processes, the wrap list and the crash path.

#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"
#include "TracerSemaphores.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>

#include <unistd.h>

namespace {

// Runs JSON scenarios in a request host that loads the tests' build of the tracer, and checks the
// rendered records, response headers, return values and log that come back. Each test has its own
// installation for configuration, log and semaphore key files, so SetUp sets KOVO_TMPDIR before a
// host starts or the test opens a KSemaphore. The helpers form a chain: options() builds the
// command line, run() starts the host, and records(), dumpLine() and header() pick the evidence
// out of its result. Some tests hold semaphore slots themselves to play other busy workers.
class CalltraceExtension : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_inst.isValid());
        const QString global = QStringLiteral("etc/KovoGlobalDirectives.ini");
        // The directives are appended, so the rest of the file stays in force. The ids are those
        // of the test process, which opens the same semaphores itself in some tests.
        _inst.writeFile(global, _inst.readFile(global)
                                    + QStringLiteral("\nkovo.httpd_uid=%1\nkovo.httpd_gid=%2\n")
                                          .arg(getuid())
                                          .arg(getgid())
                                          .toUtf8());
        // Semaphore key files live in the installation's own temporary directory.
        qputenv("KOVO_TMPDIR", _inst.path(QStringLiteral("tmp")).toUtf8());
        TracerSemaphores::makeFresh();
    }
    void TearDown() override
    {
        TracerSemaphores::removeAll(_inst.path(QStringLiteral("tmp")));
        // The variable belongs to the whole process; left set, it would point later tests at the
        // directory of an installation that is gone.
        qunsetenv("KOVO_TMPDIR");
    }

    // The test's own defines follow the default ones, so a later override_functions replaces the
    // one set here; the wrap list test depends on that. Switches of the host itself, such as
    // --fork, go last through extra.
    QStringList options(const QStringList& defines = QStringList(), const QStringList& extra = QStringList()) const
    {
        QStringList o{"-z", KOVO_CALLTRACE_PROBE_EXT, "-d", "kovo.conf_dir=" + _inst.path(QStringLiteral("etc")),
                      "-d", "kovo_calltrace.log_verbosity=5", "-d",
                      "kovo_calltrace.override_functions=mysqli::query,mysql_*"};
        for (const QString& d : defines) {
            o << "-d" << d;
        }
        return o + extra;
    }

    // Exit code 0 is expected even when a scenario kills a worker, because the crash tests come
    // through here too: a worker's death must not become the host's failure.
    TestKovoHost::Result run(const QByteArray& scenario, const QStringList& defines = QStringList(),
                             const QStringList& extra = QStringList())
    {
        TestKovoHost::Result r = TestKovoHost::runText(scenario, options(defines, extra));
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    // The rendered records of a request's dump. A reference to a record is
    // shown as "#k", the k-th record (from 0); the dump id as "<id>".
    static QStringList records(const TestKovoHost::Result& r, int request = 0)
    {
        QStringList lines;
        // Works in two passes, as a reference can only be resolved once the positions are known. A
        // note such as "kct @340 CALL t m f" is stored as "CALL t m f", with "@340" mapped to its
        // index. If it was the fourth record, "RETURN t m @340" later becomes "RETURN t m #3".
        // This keeps the expected lists free of buffer offsets.
        QHash<QString, int> indexOf;
        for (const QString& note : r.notes(request)) {
            if (note.startsWith(QLatin1String("kct @"))) {
                indexOf.insert(note.section(' ', 1, 1), lines.size());
                lines << note.section(' ', 2);
            }
        }
        const QRegularExpression reference(QStringLiteral("@\\d+"));
        const QRegularExpression id(QStringLiteral("\\b0\\.\\d+\\.\\d+\\b"));
        for (QString& line : lines) {
            QRegularExpressionMatch m;
            int from = 0;
            while ((m = reference.match(line, from)).hasMatch()) {
                // A reference to an offset where no record starts turns into "#?", which no
                // expected line contains, so a wrong link fails the comparison.
                const QString target = indexOf.contains(m.captured()) ? "#" + QString::number(indexOf.value(m.captured()))
                                                                     : QStringLiteral("#?");
                line.replace(m.capturedStart(), m.capturedLength(), target);
                // The search goes on behind the replacement, since the line may have become
                // shorter: "@340" at position 11 becomes "#3", and the next search starts at 13.
                from = m.capturedStart() + target.size();
            }
            // The id differs from run to run. The pattern wants a leading 0 and two dots, so a
            // plain value such as 2.5 is left alone.
            line.replace(id, QStringLiteral("<id>"));
        }
        return lines;
    }
    // The added 2 skips the colon and the space. The first match wins, and an empty string means
    // that the header was not sent, which tests read as "not traced".
    static QString header(const TestKovoHost::Result& r, const QString& name, int request = 0)
    {
        for (const QJsonValue& line : r.requestResponse(request).value("headers").toArray()) {
            if (line.toString().startsWith(name + ": ")) {
                return line.toString().mid(name.size() + 2);
            }
        }
        return QString();
    }
    // Finds the one-line summary of the dump, whose words give the reason, whether the buffer was
    // full and the position of the exit record. An empty string means that the request was not
    // dumped.
    static QString dumpLine(const TestKovoHost::Result& r, int request = 0)
    {
        for (const QString& note : r.notes(request)) {
            if (note.startsWith(QLatin1String("kct-dump"))) {
                return note;
            }
        }
        return QString();
    }
    // Keeps only the ends of the JSON and of stderr, so that a scenario with a very large body
    // does not flood the failure message.
    static QString show(const TestKovoHost::Result& r)
    {
        return QString::fromUtf8(QJsonDocument(r.output).toJson(QJsonDocument::Indented)).right(8000)
               + QString::fromUtf8(r.stderrText.right(2000));
    }
    QByteArray log() const { return _inst.readFile(QStringLiteral("var/log/code_tracing.log")); }

    TestInstallation _inst;
};

} // namespace

TEST_F(CalltraceExtension, StartsWithItsDirectivesLogAndInformation)
{
    // The three values are the extension's defaults, as options() sets only the verbosity and the
    // function list. The scenario has no dump_data, so the trace stays off.
    const TestKovoHost::Result r = run(R"({"script": [
        {"call": "ini_get", "args": ["kovo_calltrace.buffer_size"], "use_result": true},
        {"call": "ini_get", "args": ["kovo_calltrace.max_concurrent_trace_buffers"], "use_result": true},
        {"call": "ini_get", "args": ["kovo_calltrace.allowed_hosts"], "use_result": true}]})");
    const QJsonArray values = r.returnsOf("ini_get");
    ASSERT_EQ(values.size(), 3) << qPrintable(show(r));
    EXPECT_EQ(values[0].toString(), "10M");
    EXPECT_EQ(values[1].toString(), "5");
    EXPECT_EQ(values[2].toString(), "127.0.0.0/8");
    EXPECT_TRUE(r.events("extension_disabled").isEmpty()) << qPrintable(show(r));
    // Without a dump request nothing is traced or dumped.
    EXPECT_TRUE(dumpLine(r).isEmpty()) << qPrintable(show(r));

    const QByteArray text = log();
    // Only the presence of the messages is checked, not their order. The shutdown message can be
    // expected because the host has already exited when run() returns.
    for (const char* line : {"Maximum number of concurrent trace buffers is set to: 5", "Starting Zazo Zodirev",
                             "Zazo Zodirev startup complete", "Tracer request startup", "Tracing disabled by option",
                             "Zazo Zodirev shutdown complete"}) {
        EXPECT_TRUE(text.contains(line)) << line << "\n" << text.constData();
    }
    // Each line carries the process id before the message.
    EXPECT_TRUE(QString::fromUtf8(text).contains(QRegularExpression(QStringLiteral("\\] \\d+ Starting Zazo Zodirev"))))
        << text.constData();

    const TestKovoHost::Result info = run(R"({"script": []})", {}, {"--info"});
    const QString page = info.output.value("info").toString();
    EXPECT_TRUE(page.contains("Kovo Zazo Zodirev")) << qPrintable(show(info));
    EXPECT_TRUE(page.contains("kovo_calltrace.trace_enable")) << qPrintable(page);
}

TEST_F(CalltraceExtension, ADumpRequestFromLocalhostRecordsTheWholeRequest)
{
    // Calls with a body stand for script functions and those without one for internal functions.
    // curl_exec matches nothing in the default override list and leaves no record, while
    // mysql_query matches mysql_*. The exit inside leave ends the request, so leave has no RETURN
    // and the last echo no WRITE.
    const TestKovoHost::Result r = run(R"({"uri": "/shop/index.php?dump_data=1", "file": "/app/index.php",
        "headers": {"Host": "shop.example"},
        "script": [
            {"call": "greet", "args": [7, "abc"], "use_result": true, "line": 3, "def_line": 20,
             "body": [{"return": "hi"}]},
            {"call": "Cart::add", "args": [[1, 2], 2.5, null, false], "line": 4, "def_line": 30,
             "body": [{"return": true}]},
            {"call": "Cart::count", "static": true, "line": 5, "def_line": 40, "body": [{"return": 0}]},
            {"call": "mysql_query", "args": ["SELECT 1"], "use_result": true, "line": 6},
            {"call": "curl_exec", "args": [], "line": 7},
            {"header": "X-A: 1", "line": 8},
            {"call": "kovo_calltrace_event", "args": ["slow"], "line": 9},
            {"include": "/app/lib.php", "line": 10, "script": [{"echo": "x", "line": 1}]},
            {"error": "E_WARNING", "message": "careful", "line": 11},
            {"call": "leave", "line": 12, "def_line": 50, "body": [{"exit": "bye", "line": 51}]},
            {"echo": "never", "line": 13}
        ]})");
    const QString id = header(r, "X-Kovo-Code-Tracing");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^0\\.\\d+\\.1$")).match(id).hasMatch()) << qPrintable(id);

    // Every record is read field by field to its last byte (a record with
    // bytes left over or missing would show "!").
    const QStringList expected{
        "STARTUP t m final='/shop/index.php?dump_data=1' orig='/shop/index.php?dump_data=1' host='shop.example'",
        "HEADER t op=0 'X-Kovo-Code-Tracing: <id>'",
        "INCLUDE t m line=/app/index.php:3 file='/app/index.php'",
        "CALL t m greet line=/app/index.php:3 args(2) 7 'abc'",
        "RETURN t m #3 'hi'",
        "METHOD t m Cart::add line=/app/index.php:4 this=object(Cart#1) args(4) [0=>1, 1=>2] 2.5 null false",
        "RETURN t m #5",
        "METHOD t m Cart::count line=/app/index.php:5 this=undef args(0)",
        "RETURN t m #7",
        "CALL t m mysql_query/internal line=/app/index.php:6 args(1) 'SELECT 1'",
        "RETURN t m #9 null",
        "HEADER t op=0 'X-A: 1'",
        "EVENT t m name='slow' number=1",
        "INCLUDE t m line=/app/index.php:10 file='/app/lib.php'",
        "SEND_HEADERS t",
        "WRITE t line=/app/lib.php:1 len=1 'x'",
        "WRITE_END t #15",
        "INCLUDE_RETURN t m #13",
        "ERROR t m line=/app/index.php:11 type=2 'careful' stored=8",
        "WRITE t line=/app/index.php:11 len=47 '\nWarning: careful in /app/index.php on line 11\n'",
        "WRITE_END t #19",
        "CALL t m leave line=/app/index.php:12 args(0)",
        "WRITE t line=/app/index.php:51 len=3 'bye'",
        "WRITE_END t #22",
        "EXIT t m",
        "SHUTDOWN t m #0",
    };
    // The numbers count from 0: "RETURN t m #3" closes greet, the fourth record. greet's RETURN
    // shows 'hi' because the script uses the result; Cart::add's result is unused, so its RETURN
    // has no value. SEND_HEADERS comes right before the first WRITE, since the first output sends
    // the headers. stored=8 is the seven letters of "careful" and one zero byte.
    EXPECT_EQ(records(r), expected) << qPrintable(records(r).join('\n'));
    const QStringList dump = dumpLine(r).split(' ');
    EXPECT_EQ(dump.value(1), "reason=2");
    EXPECT_EQ(dump.value(2), "full=0");
    // Searches the raw notes, because records() has already removed the offsets. mid(5) drops the
    // label of the fourth word of the dump line and leaves the "@" offset, which must be that of
    // the EXIT record.
    EXPECT_EQ(r.notes(0).value(r.notes(0).indexOf(QRegularExpression(QStringLiteral("^kct @\\d+ EXIT.*")))).section(' ', 1, 1),
              dump.value(3).mid(5))
        << "the exit record is the request's exit";
}

TEST_F(CalltraceExtension, ExceptionsClosuresConstructorsAndLongErrorsAreRecordedAsTheyEnd)
{
    const QByteArray longMessage(1100, 'e');
    // display_errors=0 keeps the notice from being printed, which would add WRITE records. The
    // last exception is not caught: it leaves the included file (#10) and then the main script
    // (#2), so the same object is recorded twice.
    const TestKovoHost::Result r = run(R"({"uri": "/?dump_data=1", "script": [
            {"try": [{"call": "thrower", "body": [{"throw": "RuntimeException", "message": "bad"}]}],
             "catch": "Exception", "handler": []},
            {"closure": [{"call": "inner", "args": [], "body": []}], "args": []},
            {"call": "Widget::__construct", "args": [1], "use_result": true, "body": [{"return": 5}]},
            {"error": "E_NOTICE", "message": ")" + longMessage + R"("},
            {"include": "/app/broken.php", "script": [{"throw": "LogicException", "message": "x"}], "line": 20}
        ]})",
                                       {"display_errors=0"});
    const QStringList found = records(r);
    const QStringList expected{
        "STARTUP t m final='/?dump_data=1' orig='/?dump_data=1' host=0",
        "HEADER t op=0 'X-Kovo-Code-Tracing: <id>'",
        "INCLUDE t m line=/var/www/html/index.php:3 file='/var/www/html/index.php'",
        "CALL t m thrower line=/var/www/html/index.php:3 args(0)",
        "EXCEPTION t m #3 object(RuntimeException#1)",
        // The closure has no record of its own; the calls in its body have theirs.
        "CALL t m inner line=/var/www/html/index.php:5 args(0)",
        "RETURN t m #5",
        // A constructor's return carries no value.
        "METHOD t m Widget::__construct line=/var/www/html/index.php:5 this=object(Widget#2) args(1) 1",
        "RETURN t m #7",
        // At most 1022 characters, then two zero bytes.
        "ERROR t m line=/var/www/html/index.php:6 type=8 '" + QString(1022, 'e') + "' stored=1024",
        "INCLUDE t m line=/var/www/html/index.php:20 file='/app/broken.php'",
        "INCLUDE_EXCEPTION t m #10 object(LogicException#3)",
        "INCLUDE_EXCEPTION t m #2 object(LogicException#3)",
        "EXIT t m",
    };
    // Only the records up to EXIT are compared; what follows it is left open here.
    EXPECT_EQ(found.mid(0, expected.size()), expected) << qPrintable(found.join('\n'));
}

TEST_F(CalltraceExtension, OnlyAllowedHostsMayAskForADump)
{
    struct Case {
        const char* what;
        QByteArray request;
        QStringList defines;
        bool dumped;
    };
    const Case cases[] = {
        {"a remote host", R"({"uri": "/?dump_data=1", "server": {"REMOTE_ADDR": "10.1.2.3"}})", {}, false},
        {"a remote host in allowed_hosts", R"({"uri": "/?dump_data=1", "server": {"REMOTE_ADDR": "10.1.2.3"}})",
         {"kovo_calltrace.allowed_hosts=192.168.0.0/16,10.1.0.0/16"}, true},
        {"any host with allow_from_all", R"({"uri": "/?dump_data=1", "server": {"REMOTE_ADDR": "10.1.2.3"}})",
         {"kovo_calltrace.allow_from_all=1"}, true},
        {"IPv6 localhost", R"({"uri": "/?dump_data=1", "server": {"REMOTE_ADDR": "::1"}})", {}, true},
        {"0 in the query, 3 in the body", R"({"method": "POST", "uri": "/?dump_data=0", "body": "dump_data=3"})", {},
         true},
        {"a dump_data that is no number", R"({"uri": "/?dump_data=yes"})", {}, false},
        {"no dump_data", R"({"uri": "/"})", {}, false},
    };
    for (const Case& c : cases) {
        const TestKovoHost::Result r = run(c.request, c.defines);
        // Header and dump are checked against the same flag: a refused client must not be told an
        // id, and a dump must not go unannounced.
        EXPECT_EQ(!header(r, "X-Kovo-Code-Tracing").isEmpty(), c.dumped) << c.what << "\n" << qPrintable(show(r));
        EXPECT_EQ(!dumpLine(r).isEmpty(), c.dumped) << c.what;
    }
}

namespace {

// Requests of worker processes forked from one started host, as a web
// server's workers; every traced request is dumped.
const QStringList WorkerOptions{"--fork", "--sapi", "apache2handler"};
// Tracing and dumping are on for every request, without dump_data. The limit of 2 is the count
// with which the tests open the semaphore themselves.
const QStringList Traced{"kovo_calltrace.trace_enable=1", "kovo_calltrace.always_dump=1",
                         "kovo_calltrace.max_concurrent_trace_buffers=2"};

// The script text goes into the JSON unchanged, so it must be a valid array; the default is an
// empty script.
QByteArray inWorker(int worker, const char* script = "[]")
{
    return QByteArray(R"({"worker": )") + QByteArray::number(worker) + R"(, "script": )" + script + "}";
}

} // namespace

TEST_F(CalltraceExtension, TheSemaphoreBoundsTracedRequestsAcrossWorkers)
{
    // Two slots for the node. A request of another worker in progress holds one.
    const TestKovoHost::Result first = run("{\"requests\": [" + inWorker(1) + "]}", Traced, WorkerOptions);
    // With both slots free the request is dumped, so an empty dump line further down can only come
    // from the slots that are held.
    ASSERT_FALSE(dumpLine(first).isEmpty()) << qPrintable(show(first));

    // Opens the semaphore the tracer uses, by its name, from the test process. Slots taken here
    // are missing for the workers of each host started later.
    KSemaphore sem(2, QStringLiteral("kct_buffer_semaphore"), 0660, KDebug::STDERR);
    ASSERT_TRUE(sem.isOk());
    ASSERT_TRUE(sem.tryAcquire(1));
    const TestKovoHost::Result oneLeft = run("{\"requests\": [" + inWorker(1) + "]}", Traced, WorkerOptions);
    EXPECT_FALSE(dumpLine(oneLeft).isEmpty()) << qPrintable(show(oneLeft));

    // This works only if the worker of the run before gave its slot back: of two slots the test
    // holds one, and that worker had the other.
    ASSERT_TRUE(sem.tryAcquire(1));
    const TestKovoHost::Result none = run("{\"requests\": [" + inWorker(1) + "]}", Traced, WorkerOptions);
    EXPECT_TRUE(dumpLine(none).isEmpty()) << "no slot is free: the request is not traced\n" << qPrintable(show(none));
    EXPECT_TRUE(log().contains("Cannot lock buffer semaphore")) << log().constData();
    // Both slots go back, so the crash part below starts from a full count of 2.
    sem.release(2);

    // A worker that dies during a traced request gives its slot back. With
    // both slots taken by workers that die, the third worker still gets one.
    const QByteArray crash = R"([{"crash": "SIGSEGV"}])";
    // If a dead worker kept its slot, the count would go from 2 to 1 to 0 and the request of
    // worker 3 would find none and leave no dump.
    const TestKovoHost::Result died = run("{\"requests\": [" + inWorker(1, crash) + ", " + inWorker(2, crash) + ", "
                                              + inWorker(3) + "]}",
                                          Traced, WorkerOptions);
    const QJsonArray requests = died.output.value("requests").toArray();
    ASSERT_EQ(requests.size(), 3) << qPrintable(show(died));
    EXPECT_EQ(requests[0].toObject().value("died").toObject().value("signal").toInt(), 11) << qPrintable(show(died));
    EXPECT_EQ(requests[1].toObject().value("died").toObject().value("signal").toInt(), 11);
    EXPECT_FALSE(dumpLine(died, 2).isEmpty()) << qPrintable(show(died));
    // The full count shows that each slot came back once, from the two dead workers and from the
    // one that ended normally.
    EXPECT_EQ(sem.getCurrentCount(), 2);
}

TEST_F(CalltraceExtension, ExplicitDumpRequestsTakeASlotOfTheirOwnPool)
{
    // Every trace-buffer slot is held: a dump request still gets its trace,
    // from the small pool of explicit dump requests...
    KSemaphore sem(2, QStringLiteral("kct_buffer_semaphore"), 0660, KDebug::STDERR);
    // Takes both ordinary slots, the state in which the test above gets no trace at all.
    ASSERT_TRUE(sem.tryAcquire(2));
    const QByteArray dumpRequest = R"({"worker": 1, "uri": "/?dump_data=1"})";
    // trace_enable is not set, so dump_data in the uri is the only cause for a trace here.
    const TestKovoHost::Result r = run("{\"requests\": [" + dumpRequest + "]}",
                                       {"kovo_calltrace.max_concurrent_trace_buffers=2"}, WorkerOptions);
    EXPECT_FALSE(dumpLine(r).isEmpty()) << qPrintable(show(r));

    // ... which is bounded too: with its slots held, the request is not traced.
    KSemaphore pool(2, QStringLiteral("kct_dump_request_semaphore"), 0660, KDebug::STDERR);
    // From here on both pools are empty, so the request cannot fall back from one to the other.
    ASSERT_TRUE(pool.tryAcquire(2));
    const TestKovoHost::Result refused = run("{\"requests\": [" + dumpRequest + "]}",
                                             {"kovo_calltrace.max_concurrent_trace_buffers=2"}, WorkerOptions);
    EXPECT_TRUE(dumpLine(refused).isEmpty()) << qPrintable(show(refused));
    // The refused request gets no header either, so the client is not given the id of a dump that
    // does not exist.
    EXPECT_TRUE(header(refused, "X-Kovo-Code-Tracing").isEmpty());
    pool.release(2);
    sem.release(2);
}

TEST_F(CalltraceExtension, TheWrapListChoosesTheInternalFunctionsThatAreRecorded)
{
    // The file mixes a CRLF line, an LF line and an empty line. curl_exec is found only if the
    // carriage return is not taken as part of its name.
    _inst.writeFile(QStringLiteral("etc/wrap.txt"), "curl_exec\r\npdo*\n\n");
    const TestKovoHost::Result r = run(R"({"uri": "/?dump_data=1", "script": [
            {"call": "strlen", "args": ["abcd"]},
            {"call": "mysqli::query", "args": ["SELECT 2"]},
            {"call": "mysql_connect", "args": []},
            {"call": "mysql_close", "args": []},
            {"call": "mysqli_query", "args": []},
            {"call": "curl_exec", "args": []},
            {"call": "curl_init", "args": []},
            {"call": "PDO::query", "args": ["SELECT 3"]}
        ]})",
                                       {"kovo_calltrace.override_functions=strlen, MYSQLI::query,mysql_*,@"
                                        + _inst.path(QStringLiteral("etc/wrap.txt"))});
    QStringList calls;
    for (const QString& record : records(r)) {
        // Sections 0 to 3 keep the kind, the two markers and the name, as in "CALL t m
        // strlen/internal", and drop line and arguments.
        if (record.startsWith("CALL") || record.startsWith("METHOD")) {
            calls << record.section(' ', 0, 3);
        }
    }
    const QStringList expected{"CALL t m strlen/internal", "METHOD t m mysqli::query/internal",
                               "CALL t m mysql_connect/internal", "CALL t m mysql_close/internal",
                               "CALL t m curl_exec/internal"};
    // MYSQLI::query matches in spite of its case and of the space before it. mysqli_query stays
    // out because mysql_* needs the underscore right after "mysql". PDO::query stays out too, so a
    // pattern without a class, pdo*, does not reach methods.
    EXPECT_EQ(calls, expected) << qPrintable(show(r));
}

TEST_F(CalltraceExtension, ValuesAreCutToTheirLimits)
{
    const QByteArray s256(256, 'a');
    struct Case {
        const char* what;
        QStringList defines;
        QByteArray args; // JSON array
        QString expected;
    };
    // The limit counts the marker: 257 bytes become 249 letters and the 7 of "**CUT**", together
    // 256, and cut257 keeps the original length. In a cut array the marker's value is the number
    // of elements left out, 4 - 3 = 1. In the nested case the inner array keeps only 2 of its 3
    // elements although max_elements is 3. A max_depth of 1 still shows the outer array, and 0
    // cuts even that.
    const Case cases[] = {
        {"a string of the limit", {}, "[\"" + s256 + "\"]", "args(1) '" + QString(s256) + "'"},
        {"one byte more", {}, "[\"" + s256 + "b\"]", "args(1) cut257:'" + QString(249, 'a') + "**CUT**'"},
        {"an array of max_elements", {"kovo_calltrace.max_elements=3"}, "[[1, 2, 3]]", "args(1) [0=>1, 1=>2, 2=>3]"},
        {"one element more", {"kovo_calltrace.max_elements=3"}, "[[1, 2, 3, 4]]",
         "args(1) [0=>1, 1=>2, 2=>3, '**CUT**'=>1]"},
        {"the budget shrinks with the position", {"kovo_calltrace.max_elements=3"}, "[[[1, 2, 3], 5]]",
         "args(1) [0=>[0=>1, 1=>2, '**CUT**'=>1], 1=>5]"},
        {"string keys", {}, "[{\"k\": \"v\"}]", "args(1) ['k'=>'v']"},
        {"max_depth 1", {"kovo_calltrace.max_depth=1"}, "[[1, [2]]]", "args(1) [0=>1, 1=>'**CUT**']"},
        {"max_depth 0", {"kovo_calltrace.max_depth=0"}, "[[1]]", "args(1) '**CUT**'"},
        {"arrays off", {"kovo_calltrace.trace_arrays=0"}, "[[1, 2]]", "args(1) array(2)"},
        {"scalars", {}, "[null, true, false, 7, 2.5]", "args(5) null true false 7 2.5"},
    };
    for (const Case& c : cases) {
        const TestKovoHost::Result r = run(
            R"({"uri": "/?dump_data=1", "script": [{"call": "f", "args": )" + c.args + R"(, "body": []}]})", c.defines);
        QString found;
        for (const QString& record : records(r)) {
            if (record.startsWith("CALL")) {
                // Keeps the part from " args(" on, with its leading space, which trimmed() removes
                // below. Without any CALL record found stays empty and the case fails.
                found = record.mid(record.indexOf(" args("));
            }
        }
        EXPECT_EQ(found.trimmed(), c.expected) << c.what << "\n" << qPrintable(show(r));
    }
}

TEST_F(CalltraceExtension, AFullBufferKeepsWholeRecordsAndTheClosingRecord)
{
    // One write larger than the whole buffer: it is dropped, and so is
    // everything after it but the closing record.
    const QByteArray big(600 * 1024, 'x');
    // The write has 600 * 1024 = 614400 bytes, and the buffer, raised from 100K to 512KB, has
    // 524288. max_string lies above the size of the write, so the string limit cannot shorten it
    // until it fits.
    const TestKovoHost::Result r = run(R"({"uri": "/?dump_data=1", "script": [
            {"call": "f", "args": [], "body": []},
            {"echo": ")" + big + R"("},
            {"call": "g", "args": [], "body": []}]})",
                                       {"kovo_calltrace.buffer_size=100K", "kovo_calltrace.max_string=1000000"});
    const QStringList found = records(r);
    ASSERT_GE(found.size(), 4) << qPrintable(show(r));
    EXPECT_TRUE(found.first().startsWith("STARTUP"));
    EXPECT_TRUE(found.last().startsWith("SHUTDOWN t m #0")) << qPrintable(found.last());
    for (const QString& record : found) {
        // The call of g would be small enough to fit, but it comes after the write that was
        // dropped. Recording it would leave an unnoticed gap in the trace, so once the buffer is
        // full only the closing record may follow.
        EXPECT_FALSE(record.startsWith("WRITE") || record.contains(" g ")) << qPrintable(record);
        EXPECT_FALSE(record.contains('!')) << qPrintable(record);
    }
    EXPECT_TRUE(dumpLine(r).contains("full=1")) << qPrintable(dumpLine(r));
    EXPECT_TRUE(log().contains("Forcing tracing buffer size to: 512KB"));
    EXPECT_TRUE(log().contains("Zazo zodirev buffer full"));
}

TEST_F(CalltraceExtension, TheTracerFunctionsSteerTheRequestsTrace)
{
    // The order of the calls matters: kovo_calltrace_options with 0 comes after the calls whose
    // results are checked and before f, which must no longer be traced.
    const TestKovoHost::Result r = run(R"({"uri": "/?dump_data=1", "script": [
            {"call": "kovo_calltrace_event", "args": ["slow"], "use_result": true},
            {"call": "kovo_calltrace_event", "args": ["error"], "use_result": true},
            {"call": "kovo_calltrace_dump_name", "args": ["a/b"], "use_result": true},
            {"call": "kovo_calltrace_dump_name", "args": ["mine"], "use_result": true},
            {"call": "kovo_calltrace_dump_base", "args": [], "use_result": true},
            {"call": "kovo_calltrace_options", "args": [], "use_result": true},
            {"call": "kovo_calltrace_options", "args": [0], "use_result": true},
            {"call": "f", "args": [], "body": []}
        ]})");
    const QJsonArray events = r.returnsOf("kovo_calltrace_event");
    ASSERT_EQ(events.size(), 2) << qPrintable(show(r));
    // An event returns an array of the dump id, the running number of the event and the full dump
    // name. The id is the part of the name after the base and its dot, hence base.size() + 1
    // below.
    const QString dumpName = events[0].toArray().at(2).toString();
    const QString base = _inst.path(QStringLiteral("var/calltrace/dump"));
    EXPECT_TRUE(dumpName.startsWith(base + ".0.")) << qPrintable(dumpName);
    EXPECT_EQ(events[0].toArray().at(0).toString(), dumpName.mid(base.size() + 1));
    EXPECT_EQ(events[0].toArray().at(1).toInt(), 1);
    EXPECT_EQ(events[1].toArray().at(1).toInt(), 2);
    EXPECT_EQ(events[1].toArray().at(2).toString(), dumpName);

    const QJsonArray names = r.returnsOf("kovo_calltrace_dump_name");
    ASSERT_EQ(names.size(), 2);
    // A name with a slash is refused with false and a warning; "mine" is accepted and the full new
    // name comes back.
    EXPECT_EQ(names[0], QJsonValue(false));
    EXPECT_EQ(names[1].toString(), base + ".mine");
    EXPECT_FALSE(r.events("error").isEmpty()) << "Invalid dump name is a warning";
    EXPECT_EQ(r.returnsOf("kovo_calltrace_dump_base").at(0).toString(), base);
    const QJsonArray options = r.returnsOf("kovo_calltrace_options");
    ASSERT_EQ(options.size(), 2);
    EXPECT_EQ(options[0].toInt() & 0x40000000, 0x40000000);
    // The call with 0 returns the value it replaces, not the new one. Otherwise the second result
    // would be 0, while the first has at least the tested bit set.
    EXPECT_EQ(options[0].toDouble(), options[1].toDouble());

    // Options 0 stop the trace: no record of f, and no dump.
    EXPECT_TRUE(dumpLine(r).isEmpty()) << qPrintable(show(r));
}

TEST_F(CalltraceExtension, ACrashIsRecordedInsideTheSignalAndTheWorkerStillDiesByIt)
{
    for (const char* signal : {"SIGSEGV", "SIGFPE", "SIGXFSZ"}) {
        const QByteArray crash = QByteArray(R"([{"call": "f", "args": [], "body": [{"crash": ")") + signal + R"("}]}])";
        // Both requests name worker 1. The first one dies inside f, so f has a CALL record but no
        // RETURN, and the second needs a fresh process under the same number.
        const TestKovoHost::Result r = run("{\"requests\": [" + inWorker(1, crash.constData()) + ", " + inWorker(1) + "]}",
                                           {"kovo_calltrace.trace_enable=1"}, WorkerOptions);
        const QJsonArray requests = r.output.value("requests").toArray();
        ASSERT_EQ(requests.size(), 2) << signal << qPrintable(show(r));
        // The parent must see the original signal as the cause of death, so writing the crash
        // record may neither swallow it nor turn it into a normal exit.
        EXPECT_EQ(requests[0].toObject().value("died").toObject().value("name").toString(), signal)
            << qPrintable(show(r));
        // Startup, the main script, the call of f and the crash record.
        EXPECT_TRUE(r.stderrText.contains("kct-crash-dump records=4")) << signal << r.stderrText.constData();
        // The next request of a new worker runs normally.
        EXPECT_FALSE(requests[1].toObject().contains("died")) << signal;
    }
}
