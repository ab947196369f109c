// The dump files the tracer writes at request end, read back with the dump
// reader: the binary form with its header, relocated additional data and
// privacy masking, the two text forms, and the failure path with its log
// line and its task for the node daemon.

#include "KCTDumpReader.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"
#include "TracerSemaphores.h"
#include "TestSqlScript.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtSql/QSqlDatabase>

#include <sys/stat.h>
#include <unistd.h>

using namespace KCTDump;

namespace {

// A dump file loaded whole: its header and the record area with the
// additional data behind it.
struct LoadedDump {
    kovo_monitor_dump_header header{};
    QByteArray area;
    qint64 fileSize = 0;
    bool loaded = false;

    // For a file shorter than the header, `loaded` stays false and just fileSize is filled in, so
    // callers check `loaded` before they use the header or the area.
    static LoadedDump load(const QString& path)
    {
        LoadedDump d;
        const QByteArray bytes = TestFiles::read(path);
        d.fileSize = bytes.size();
        if (bytes.size() < HeaderSize)
            return d;
        memcpy(&d.header, bytes.constData(), HeaderSize);
        d.area = bytes.mid(HeaderSize);
        d.loaded = true;
        return d;
    }
    // The reader is handed a raw pointer into `area`, so keep this object alive and unchanged
    // while the reader is in use. header.len splits the area: records before it, additional data
    // from there on.
    KCTDumpReader reader() const
    {
        return KCTDumpReader(reinterpret_cast<const unsigned char*>(area.constData()), header.len,
                             header.additional_data_len, header.data, header.freq);
    }
};

// What a call record names, read through its relocated function entry.
struct CallFacts {
    // The pointer as stored in the record, not a resolved address. Two calls with the same value
    // share one function entry, which is how the tests see that a function was stored once.
    uint64_t entry = 0;
    int type = 0;
    QString name;
    QString scope;
    QString file;
    uint32_t line = 0;
    QStringList args; // string arguments as stored
};

QString textAt(KCTDumpReader& reader, uint64_t pointer)
{
    // A pointer that does not resolve gives an empty string here, so the caller's comparison fails
    // instead of the test crashing.
    const char* t = reader.text(pointer, "text outside the dump");
    return t ? QString::fromUtf8(t) : QString();
}

// The string values of an argument block (other values skipped).
void stringsOf(KCTDumpReader::Cursor& c, QStringList& out, int nesting = 0)
{
    // A value is a tag followed by a payload whose size depends on the tag. Skipped values must be
    // taken at their exact size, otherwise the next tag would be read from the middle of a number.
    const uint8_t tag = c.u8("tag");
    switch (tag) {
    case TagFalse:
    case TagTrue:
        c.take(1, "bool");
        break;
    case TagLong:
    case TagDouble:
        c.take(8, "number");
        break;
    case TagString: {
        // A negative length is followed by a second number, the count of bytes really stored, and
        // that is how many to take.
        int32_t n = c.i32("length");
        if (n < 0)
            n = c.i32("stored");
        const unsigned char* p = c.take(uint64_t(n), "bytes");
        // Latin-1 turns each byte into one character, so the length of a masked string can be
        // compared with the byte length of the original.
        out << QString::fromLatin1(reinterpret_cast<const char*>(p), n);
        break;
    }
    case TagArray: {
        // The count is of elements, and each element is a key and a value, hence two reads per
        // round. The array {"user": "bob"} has count 1 and yields "user" and then "bob". The
        // nesting limit bounds the recursion.
        const int32_t n = c.i32("count");
        for (int32_t i = 0; i < n && nesting < 16; i++) {
            stringsOf(c, out, nesting + 1);
            stringsOf(c, out, nesting + 1);
        }
        break;
    }
    case TagObject:
        // The first eight of these bytes are the class pointer, which the full-buffer test reads
        // for its exception.
        c.take(12, "object");
        break;
    case TagResource:
        c.take(16, "resource");
        break;
    default:
        break;
    }
}

CallFacts callFacts(KCTDumpReader& reader, const KCTDumpReader::Record& r)
{
    CallFacts f;
    // The payload is read strictly in order: function pointer, optional line section, the object
    // of a method call, then the arguments. Leaving out a step would shift everything behind it.
    KCTDumpReader::Cursor c = reader.payload(r);
    f.entry = c.u64("function");
    const unsigned char* e = reader.resolve(f.entry, FunctionEntrySize, "function entry");
    // The name stays empty for an entry that does not resolve, so the tests' name checks report
    // it.
    if (!e)
        return f;
    f.type = e[0];
    f.name = textAt(reader, KCTDumpReader::load<uint64_t>(e + FunctionNameOffset));
    const uint64_t scope = KCTDumpReader::load<uint64_t>(e + FunctionScopeOffset);
    // 40 bytes cover every class field these tests read, the last being a four-byte line number at
    // offset 32. When the class entry does not resolve, the scope stays empty.
    if (const unsigned char* ce = reader.resolve(scope, 40, "class entry"))
        f.scope = textAt(reader, KCTDumpReader::load<uint64_t>(ce + ClassNameOffset));
    // File and line lie in the longer entry of user functions. The first resolve checked the short
    // size alone, so the longer size is checked before those fields are read.
    if (f.type == UserFunction && reader.resolve(f.entry, UserFunctionEntrySize, "user function entry")) {
        f.file = textAt(reader, KCTDumpReader::load<uint64_t>(e + FunctionFileOffset));
        f.line = KCTDumpReader::load<uint32_t>(e + FunctionLineOffset);
    }
    // The record's word says whether a line section is present; it stands before the arguments and
    // has to be skipped to reach them.
    if (hasLineno(r.word))
        c.take(LineSectionSize, "line section");
    // A method call stores its object ahead of the argument count. It is read into a throwaway
    // list so that `args` holds arguments only.
    if (r.type == TIME_METHOD_CALL && !c.atEnd()) {
        QStringList ignored;
        stringsOf(c, ignored);
    }
    // A call record may end before the argument count; `args` is then left empty.
    if (!c.atEnd()) {
        const int32_t n = c.i32("argument count");
        for (int32_t i = 0; i < n; i++)
            stringsOf(c, f.args);
    }
    return f;
}

// Runs the tracer in the request host against a private installation with the privacy filter on. A
// test usually calls run(), takes the trace id from the response header, and opens the dump that
// dumpPath() gives for that id. The log file is kept between runs of one test, so a test that
// counts lines has to remove it or allow for the earlier ones.
class CalltraceDumpWriter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_inst.isValid());
        const QString global = QStringLiteral("etc/KovoGlobalDirectives.ini");
        // The lines are appended to the directives already there. Setting both ids to this
        // process's own keeps the "not set" error out of the log, which the tests that count
        // errors depend on.
        _inst.writeFile(global, _inst.readFile(global)
                                    + QStringLiteral("\nkovo.httpd_uid=%1\nkovo.httpd_gid=%2\nkovo.enable_privacy=1\n")
                                          .arg(getuid())
                                          .arg(getgid())
                                          .toUtf8());
        // The two lists act differently: a listed function has all its strings masked, while an
        // expression masks just the part it matches. So "token=secret42;" becomes
        // "token=********;", but "pw123" passed to Auth::login becomes "*****".
        _inst.writeFile(QStringLiteral("etc/kovo_privacy_functions.txt"), "Auth::login\n");
        _inst.writeFile(QStringLiteral("etc/kovo_privacy_regex.txt"), "secret[0-9]+\n");
        ASSERT_TRUE(QDir().mkpath(_inst.path(QStringLiteral("var/calltrace"))));
        qputenv("KOVO_TMPDIR", _inst.path(QStringLiteral("tmp")).toUtf8());
        // System semaphores can outlast the processes that used them, so each test starts with new
        // ones and TearDown removes them again.
        TracerSemaphores::makeFresh();
    }
    void TearDown() override
    {
        TracerSemaphores::removeAll(_inst.path(QStringLiteral("tmp")));
        qunsetenv("KOVO_TMPDIR");
    }

    TestKovoHost::Result run(const QByteArray& scenario, const QStringList& defines = QStringList())
    {
        // The extra defines come after the fixed options, each with its own -d. The raised
        // verbosity is there for the tests that search the log.
        QStringList o{"-z", KOVO_CALLTRACE_EXT, "-d", "kovo.conf_dir=" + _inst.path(QStringLiteral("etc")), "-d",
                      "kovo_calltrace.log_verbosity=5"};
        for (const QString& d : defines)
            o << "-d" << d;
        TestKovoHost::Result r = TestKovoHost::runText(scenario, o);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }
    static QString traceHeader(const TestKovoHost::Result& r, int request = 0)
    {
        for (const QJsonValue& line : r.requestResponse(request).value("headers").toArray()) {
            // The prefix, with its colon and space, is 21 characters long; what follows is the
            // trace id.
            if (line.toString().startsWith("X-Kovo-Code-Tracing: "))
                return line.toString().mid(21);
        }
        // Without the header the id is empty and dumpPath() gives a name ending in "dump.", which
        // no test creates, so the checks on the dump then fail.
        return QString();
    }
    // The dump's file name is the base "dump", a dot and the id. A name chosen by the script gets
    // the same prefix: "linked" becomes dump.linked.
    QString dumpPath(const QString& id) const { return _inst.path(QStringLiteral("var/calltrace/dump.")) + id; }
    QByteArray log() const { return _inst.readFile(QStringLiteral("var/log/code_tracing.log")); }

    // Calls of a plain function three times, a method on an object, a
    // blacklisted method with a nested call, and a string the privacy
    // expressions cover.
    static QByteArray scenario()
    {
        // dump_data=1 in the address asks for the dump. `line` is where a call is made and
        // `def_line` where the function is defined, so the first greet shows up as defined at 20
        // and called at 3. The five steps make six calls, because audit runs inside Auth::login.
        return R"({"uri": "/shop/index.php?dump_data=1", "file": "/app/index.php",
            "headers": {"Host": "shop.example"},
            "script": [
                {"call": "greet", "args": [7, "abc"], "use_result": true, "line": 3, "def_line": 20, "body": [{"return": "hi"}]},
                {"call": "greet", "args": [8, "token=secret42;"], "use_result": true, "line": 4, "def_line": 20, "body": [{"return": "hi"}]},
                {"call": "greet", "args": [9, "x"], "use_result": true, "line": 5, "def_line": 20, "body": [{"return": "hi"}]},
                {"call": "Cart::add", "args": [[1, 2]], "line": 6, "def_line": 30, "body": [{"return": true}]},
                {"call": "Auth::login", "use_result": true, "args": ["bob", "pw123", {"user": "bob"}], "line": 7, "def_line": 40,
                 "body": [{"call": "audit", "use_result": true, "args": ["plain"], "def_line": 50, "body": [{"return": "ok"}]},
                          {"return": "sess-99"}]}
            ]})";
    }

    TestInstallation _inst;
};

} // namespace

TEST_F(CalltraceDumpWriter, ARequestedDumpIsABinaryDumpWithRelocatedDataAndMaskedArguments)
{
    const TestKovoHost::Result r = run(scenario());
    const QString id = traceHeader(r);
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^0\\.\\d+\\.1$")).match(id).hasMatch()) << qPrintable(id);
    const QString path = dumpPath(id);
    struct stat st;
    // lstat does not follow a link, so a symbolic link at this name would fail the regular-file
    // check instead of passing for its target.
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << qPrintable(path) << log().constData();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The whole mode is compared: the owner reads and writes, the group reads, and others get
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    const LoadedDump d = LoadedDump::load(path);
    ASSERT_TRUE(d.loaded);
    EXPECT_EQ(QByteArray(d.header.magic, 3), "TRX");
    EXPECT_EQ(d.header.version, 6);
    // A requested dump carries reason 2; the crash test below expects 3.
    EXPECT_EQ(reason(d.header), 2u);
    // An exact match, so it also shows that the buffer-full flag is not set.
    EXPECT_EQ(flags(d.header), Flag64Bit);
    EXPECT_EQ(d.header.kovo_api, 20170718);
    EXPECT_EQ(d.header.freq, 0);
    EXPECT_NE(d.header.data, 0u);
    // Header, records and additional data make up the whole file: nothing is cut off and nothing
    // trails behind.
    EXPECT_EQ(uint64_t(d.fileSize), HeaderSize + d.header.len + d.header.additional_data_len);

    KCTDumpReader reader = d.reader();
    QList<CallFacts> calls;
    QString startupUrl, startupHost;
    QStringList returns;
    int records = 0;
    // Each record gives the offset of the next one, so the walk covers the record area from its
    // start to header.len. The assertion leaves the test at a broken record, where `next` could
    // not be relied on.
    for (uint64_t offset = 0; offset < d.header.len;) {
        KCTDumpReader::Record rec;
        ASSERT_TRUE(reader.record(offset, rec)) << reader.error();
        offset = rec.next;
        records++;
        if (rec.type == TIME_STARTUP) {
            KCTDumpReader::Cursor c = reader.payload(rec);
            startupUrl = textAt(reader, c.u64("final"));
            // The cursor only moves forward, so the requested address is read and dropped to get
            // to the host.
            c.u64("requested");
            startupHost = textAt(reader, c.u64("host"));
        } else if (rec.type == TIME_FUNCTION_CALL || rec.type == TIME_METHOD_CALL) {
            calls << callFacts(reader, rec);
        } else if (rec.type == TIME_FUNCTION_RETURN && rec.payloadSize > 8) {
            KCTDumpReader::Cursor c = reader.payload(rec);
            c.u64("call");
            stringsOf(c, returns);
        }
    }
    // Reading texts and values in the loop does not stop at an error, so the reader is asked once
    // afterwards, before any of the collected facts are compared.
    ASSERT_FALSE(reader.failed()) << reader.error();
    EXPECT_EQ(startupUrl, "/shop/index.php?dump_data=1");
    EXPECT_EQ(startupHost, "shop.example");

    // Calls are listed in the order they began: three greet, then add, login and, inside login,
    // audit.
    ASSERT_EQ(calls.size(), 6) << records;
    // One function entry for the three calls of greet, with its origin.
    EXPECT_EQ(calls[0].entry, calls[1].entry);
    EXPECT_EQ(calls[1].entry, calls[2].entry);
    EXPECT_EQ(calls[0].name, "greet");
    EXPECT_EQ(calls[0].type, UserFunction);
    EXPECT_EQ(calls[0].file, "/app/index.php");
    // This is the line of the definition, 20, and not the line of the call, 3.
    EXPECT_EQ(calls[0].line, 20u);
    EXPECT_EQ(calls[3].name, "add");
    EXPECT_EQ(calls[3].scope, "Cart");
    EXPECT_EQ(calls[4].name, "login");
    EXPECT_EQ(calls[4].scope, "Auth");
    EXPECT_EQ(calls[5].name, "audit");

    // Arguments: the expressions cover a part of a string; a blacklisted
    // call has every string (array keys and elements too) masked at its
    // length, and so is its return value; the call nested in it has its own flag.
    EXPECT_EQ(calls[0].args, QStringList{"abc"});
    // "secret42" has eight characters and is replaced by eight stars; the text around the match
    // stays.
    EXPECT_EQ(calls[1].args, QStringList{"token=********;"});
    // In order these are "bob", "pw123", the array key "user" and its value "bob", with 3, 5, 4
    // and 3 stars.
    EXPECT_EQ(calls[4].args, (QStringList{"***", "*****", "****", "***"}));
    EXPECT_EQ(calls[5].args, QStringList{"plain"});
    // Returns are listed in the order the calls ended, so audit's "ok" comes before the masked
    // "sess-99" of the login around it. Cart::add returns true, which is not a string and so is
    // not listed.
    EXPECT_EQ(returns, (QStringList{"hi", "hi", "hi", "ok", "*******"}));

    // The additional data holds one copy of each name.
    const QByteArray extra = d.area.mid(int(d.header.len));
    // The explicit length of 6 takes the closing zero byte into the search, so a longer text that
    // merely begins with "greet" is not counted. The 15 below does the same for the 14 characters
    // of the path.
    EXPECT_EQ(extra.count(QByteArray("greet\0", 6)), 1);
    EXPECT_EQ(extra.count(QByteArray("/app/index.php\0", 15)), 1);

    // The dump prints with the dump printer.
    QProcess trx;
    trx.start(QStringLiteral(TRX_PROGRAM), {path});
    ASSERT_TRUE(trx.waitForFinished(60000));
    EXPECT_EQ(trx.exitCode(), 0) << trx.readAllStandardError().constData();
    const QByteArray listing = trx.readAllStandardOutput();
    EXPECT_TRUE(listing.contains("greet")) << listing.constData();
    // The printer has just the file to go by, so the secret must already be masked in what was
    // stored.
    EXPECT_FALSE(listing.contains("secret42")) << listing.constData();
    // Times are what each call took, not the clock's reading at its end.
    QRegularExpressionMatchIterator times = QRegularExpression(QStringLiteral("\\[(-?\\d+) us\\]")).globalMatch(QString::fromUtf8(listing));
    int timed = 0;
    for (; times.hasNext(); timed++) {
        // The pattern allows a minus sign so that a negative time is captured and fails the check
        // below, instead of going unmatched.
        const qint64 micros = times.next().captured(1).toLongLong();
        EXPECT_GE(micros, 0) << listing.constData();
        // One minute is far above what these calls take and far below a clock reading in
        // microseconds since 1970, which has sixteen digits.
        EXPECT_LT(micros, 60 * 1000000LL) << listing.constData();
    }
    // At least one time for each of the six calls; without this, a listing with no times would
    // pass the loop unchecked.
    EXPECT_GE(timed, 6) << listing.constData();
}

TEST_F(CalltraceDumpWriter, MissingPrivacyListsAreAnErrorOnlyWhenTheFilterIsOn)
{
    const QString global = QStringLiteral("etc/KovoGlobalDirectives.ini");
    // The directives as SetUp left them. Each round edits a copy, because replace() changes the
    // array it is called on and the second round needs the original text again.
    const QByteArray directives = _inst.readFile(global);
    QFile::remove(_inst.path(QStringLiteral("etc/kovo_privacy_functions.txt")));
    QFile::remove(_inst.path(QStringLiteral("etc/kovo_privacy_regex.txt")));
    for (const bool privacy : {false, true}) {
        // The log is appended to, so it is removed to count this round's errors alone.
        QFile::remove(_inst.path(QStringLiteral("var/log/code_tracing.log")));
        QByteArray changed = directives;
        _inst.writeFile(global, changed.replace("kovo.enable_privacy=1", privacy ? "kovo.enable_privacy=1"
                                                                                 : "kovo.enable_privacy=0"));
        const TestKovoHost::Result r = run(scenario());
        // The dump has to be written in both rounds: a missing list is logged but does not stop
        // the trace.
        ASSERT_TRUE(QFileInfo(dumpPath(traceHeader(r))).isFile()) << log().constData();
        // (Without an event daemon the dump's report fails: that error is real.)
        QList<QByteArray> errors;
        for (const QByteArray& line : log().split('\n')) {
            if (line.contains(" ERROR]") && !line.contains("Failed to write tracing entry"))
                errors << line;
        }
        if (privacy) {
            // Both lists are gone, yet one error is expected, and it names the list of functions.
            ASSERT_EQ(errors.size(), 1) << log().constData();
            EXPECT_TRUE(errors[0].contains("kovo_privacy_functions.txt not read: No such file or directory"))
                << errors[0].constData();
        } else {
            EXPECT_TRUE(errors.isEmpty()) << log().constData();
        }
    }
}

TEST_F(CalltraceDumpWriter, WithoutTheWebServersIdsTheStartSaysWhatToSetAndNothingFails)
{
    // A plain install on a machine without the web server's user leaves them unset.
    const QString global = QStringLiteral("etc/KovoGlobalDirectives.ini");
    QByteArray directives = _inst.readFile(global);
    // The removed text has to match what SetUp appended, digits and line end included. The
    // assertion below catches a mismatch, which would otherwise leave the ids set and the test
    // without its subject.
    directives.replace(QStringLiteral("kovo.httpd_uid=%1\n").arg(getuid()).toUtf8(), "");
    directives.replace(QStringLiteral("kovo.httpd_gid=%1\n").arg(getgid()).toUtf8(), "");
    ASSERT_FALSE(directives.contains("kovo.httpd_")) << directives.constData();
    _inst.writeFile(global, directives);
    for (int process = 1; process <= 2; process++) {
        const TestKovoHost::Result r = run(scenario());
        ASSERT_TRUE(QFileInfo(dumpPath(traceHeader(r))).isFile()) << log().constData();
        QList<QByteArray> errors;
        for (const QByteArray& line : log().split('\n')) {
            if (line.contains(" ERROR]") && !line.contains("Failed to write tracing entry"))
                errors << line;
        }
        // One line for each process start, naming the file and what to set.
        ASSERT_EQ(errors.size(), process) << log().constData();
        EXPECT_TRUE(errors.last().contains(QStringLiteral("kovo.httpd_uid and kovo.httpd_gid are not set in %1/"
                                                          "KovoGlobalDirectives.ini: the tracer's log and semaphores "
                                                          "keep this process's user and group; set them to the web "
                                                          "server's")
                                               .arg(_inst.path(QStringLiteral("etc")))
                                               .toUtf8()))
            << errors.last().constData();
    }
}

TEST_F(CalltraceDumpWriter, TheTextFormsListTheRecordsMasked)
{
    struct Case {
        int format;
        QStringList present;
    };
    const Case cases[] = {
        {0,
         {"Checkpoint type: 0 (request startup)\n time:", " url: /shop/index.php?dump_data=1\n real url: /shop/index.php?dump_data=1\n host: shop.example\n",
          "Checkpoint type: 2 (function call)\n", " call: greet(7, 'abc') (/app/index.php:20) [/app/index.php:3]\n",
          " call: greet(8, 'token=********;')", " call: Cart::add(this=object(Cart#1))(array(0 => 1, 1 => 2))",
          " call: Auth::login(this=object(Auth#2))('***', '*****', array('****' => '***'))",
          " call: greet\n return: 'hi'\n", " call: Auth::login\n return: '*******'\n", " duration:",
          "Checkpoint type: 1 (request shutdown)\n"}},
        {1,
         {"REQUEST /shop/index.php?dump_data=1 url: /shop/index.php?dump_data=1 host: shop.example",
          "\n        greet(7, 'abc') [/app/index.php:3] -> 'hi' [", "\n        greet(8, 'token=********;') [",
          "\n        Auth::login(this=object(Auth#2)|'***', '*****', array('****' => '***')) [/app/index.php:7] -> "
          "'*******' [",
          "\n            audit('plain') [/app/index.php:41] -> 'ok' [", "\nEXIT\n"}},
    };
    for (const Case& c : cases) {
        const TestKovoHost::Result r = run(scenario(), {"kovo_calltrace.dump_format=" + QString::number(c.format)});
        const QString path = dumpPath(traceHeader(r));
        const QByteArray text = TestFiles::read(path);
        // An empty text would satisfy the checks below that a secret is absent, so it ends the
        // test here.
        ASSERT_FALSE(text.isEmpty()) << c.format << " " << qPrintable(path) << log().constData();
        for (const QString& piece : c.present)
            EXPECT_TRUE(text.contains(piece.toUtf8())) << c.format << ": " << qPrintable(piece) << "\n" << text.constData();
        EXPECT_FALSE(text.contains("secret42")) << text.constData();
        // The two secrets test different rules: "secret42" is covered by an expression, "pw123"
        // only by the listing of Auth::login.
        EXPECT_FALSE(text.contains("pw123")) << text.constData();
        // The size line has to be the last thing in the file, which shows the dump was written to
        // its end.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("Dump stored in \\d+ bytes\n$")).match(QString::fromUtf8(text)).hasMatch())
            << text.right(200).constData();
        // The text forms are not reported as dumps.
        EXPECT_FALSE(log().contains("Reporting successful dump")) << log().constData();
    }
}

TEST_F(CalltraceDumpWriter, AFailedDumpIsLoggedAndQueuedForTheNodeDaemonNeverWrittenElsewhere)
{
    QString error;
    // The schema is created first so that the failed dump has a task table to write to.
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(_inst.path(QStringLiteral("var/db/nca.db")),
                                               TestInstallation::sourceDir() + "/dist/share/nca_sqlite_create_schema.sql",
                                               &error))
        << qPrintable(error);
    // The directory var/missing is never created, so opening the dump fails with error 2, no such
    // file or directory.
    const QString base = _inst.path(QStringLiteral("var/missing/dump"));
    const TestKovoHost::Result r = run(scenario(), {"kovo_calltrace.dump_file=" + base});
    const QString id = traceHeader(r);
    // The same sentence is expected twice: in the log here, and as the extra data of the queued
    // task below.
    const QString expected = QStringLiteral("Dump to %1.%2 failed, reason: No such file or directory (2)").arg(base, id);
    EXPECT_TRUE(log().contains(expected.toUtf8())) << qPrintable(expected) << "\n" << log().constData();
    // Nothing of the trace reaches standard error (the web server's log).
    EXPECT_FALSE(r.stderrText.contains("greet")) << r.stderrText.constData();
    EXPECT_FALSE(log().contains("Reporting successful dump"));

    // A connection name of its own keeps this check apart from Qt's default connection.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("nca_check"));
    db.setDatabaseName(_inst.path(QStringLiteral("var/db/nca.db")));
    ASSERT_TRUE(db.open());
    const QList<QStringList> rows = TestSqlScript::rows(db, "SELECT NODE_ID, TASK_ID, EXTRA_DATA, IN_PROGRESS FROM NCA_TASKS");
    db.close();
    // The handle has to be let go before removeDatabase(), since Qt warns about a connection that
    // is still in use when it is removed.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("nca_check"));
    // One failed dump queues exactly one task, and it is not yet marked as in progress.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0], (QStringList{"0", "71", expected, "0"}));
}

TEST_F(CalltraceDumpWriter, ADumpNameIsNeverOpenedThroughALinkOrOverAnExistingFile)
{
    // The link points at an existing file outside the dump directory, so a dump written through it
    // would show as changed content.
    const QString target = _inst.path(QStringLiteral("var/elsewhere.txt"));
    TestFiles::write(target, "keep");
    ASSERT_TRUE(QFile::link(target, dumpPath("linked")));
    TestFiles::write(dumpPath("taken"), "mine");
    for (const char* name : {"linked", "taken"}) {
        // The script chooses the dump's name itself, which lets the test aim at the two names
        // prepared above; by default the name would come from the trace id.
        const TestKovoHost::Result r = run(QByteArray(R"({"uri": "/?dump_data=1", "script": [
            {"call": "kovo_calltrace_dump_name", "args": [")") + name + R"("]}]})");
        // Both names have to fail with "File exists": the link itself counts as taken and is not
        // followed. The path in the message tells the two rounds apart, as the log keeps the lines
        // of both.
        EXPECT_TRUE(log().contains(QStringLiteral("Dump to %1 failed, reason: File exists (17)").arg(dumpPath(name)).toUtf8()))
            << name << "\n" << log().constData();
    }
    EXPECT_EQ(TestFiles::read(target), "keep");
    EXPECT_EQ(TestFiles::read(dumpPath("taken")), "mine");
}

TEST_F(CalltraceDumpWriter, ACrashedWorkerLeavesItsDumpAndStillDiesByTheSignal)
{
    for (const char* signal : {"SIGSEGV", "SIGFPE"}) {
        QDir dir(_inst.path(QStringLiteral("var/calltrace")));
        // The first signal's dump has to go, or the second round would find two files where it
        // expects one.
        for (const QString& old : dir.entryList(QDir::Files))
            dir.remove(old);
        // The crash happens inside f, so the call is already recorded when the signal arrives. Its
        // argument "visible" has seven letters, hence the seven stars expected below.
        const QByteArray crash = QByteArray(R"([{"call": "f", "args": ["visible"], "body": [{"crash": ")") + signal
                                 + R"("}]}])";
        // This run needs a forked worker, so that the crash ends the worker and the host can still
        // report on it. The requests carry no address with dump_data, so tracing is turned on by
        // the setting instead.
        QStringList o{"-z", KOVO_CALLTRACE_EXT, "-d", "kovo.conf_dir=" + _inst.path(QStringLiteral("etc")), "-d",
                      "kovo_calltrace.trace_enable=1", "--fork", "--sapi", "apache2handler"};
        const TestKovoHost::Result r =
            TestKovoHost::runText(R"({"requests": [{"worker": 1, "script": )" + crash + "}]}", o);
        const QJsonArray requests = r.output.value("requests").toArray();
        ASSERT_EQ(requests.size(), 1) << r.stderrText.constData();
        // The worker's end has to carry the original signal: a tracer that wrote its dump and then
        // exited normally would hide the crash from the parent process.
        EXPECT_EQ(requests[0].toObject().value("died").toObject().value("name").toString(), signal);

        const QStringList dumps = dir.entryList({"dump.0.*"}, QDir::Files);
        ASSERT_EQ(dumps.size(), 1) << signal << " " << qPrintable(dumps.join(' ')) << log().constData();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^dump\\.0\\.\\d+\\.1$")).match(dumps[0]).hasMatch());
        const LoadedDump d = LoadedDump::load(dir.filePath(dumps[0]));
        ASSERT_TRUE(d.loaded);
        EXPECT_EQ(reason(d.header), 3u) << signal;
        // The file is complete even though the worker was dying when it was written.
        EXPECT_EQ(uint64_t(d.fileSize), HeaderSize + d.header.len + d.header.additional_data_len);
        KCTDumpReader reader = d.reader();
        QStringList types;
        CallFacts call;
        for (uint64_t offset = 0; offset < d.header.len;) {
            KCTDumpReader::Record rec;
            ASSERT_TRUE(reader.record(offset, rec)) << reader.error();
            offset = rec.next;
            types << QString::number(rec.type);
            if (rec.type == TIME_FUNCTION_CALL)
                call = callFacts(reader, rec);
        }
        // The whole sequence is compared. It begins with 0, the request's startup, and has the
        // call of f as 2; there is no 1, the request's shutdown, because the request never got
        // that far.
        EXPECT_EQ(types, (QStringList{"0", "6", "2", "16"})) << signal;
        EXPECT_EQ(call.name, "f");
        // Inside the signal the privacy expressions cannot run: with privacy
        // on, every stored string is masked.
        EXPECT_EQ(call.args, QStringList{"*******"});
    }
}

TEST_F(CalltraceDumpWriter, ALiteRequestWritesTheJsonProfileOfItsFunctions)
{
    // dump_data=2 asks for the lite form, a JSON profile per function instead of a list of
    // records. The script has repeated calls, a function and a method of the same short name, and
    // two closures on one line, to show what is merged and what is kept apart.
    const TestKovoHost::Result r = run(R"({"uri": "/shop/index.php?dump_data=2&token=secret42", "file": "/app/index.php",
        "headers": {"Host": "shop.example"},
        "script": [
            {"call": "greet", "args": [1], "line": 3, "def_line": 20,
             "body": [{"call": "strlen", "args": ["abc"]}, {"return": 1}]},
            {"call": "greet", "args": [2], "line": 4, "def_line": 20,
             "body": [{"call": "strlen", "args": ["abc"]}, {"return": 1}]},
            {"call": "greet", "args": [3], "line": 5, "def_line": 20,
             "body": [{"call": "strlen", "args": ["abc"]}, {"return": 1}]},
            {"call": "Order::save", "args": [], "line": 6, "def_line": 30, "body": []},
            {"call": "save", "args": [], "line": 7, "def_line": 40, "body": []},
            {"closure": [], "args": [], "def_line": 12},
            {"closure": [], "args": [], "def_line": 12}
        ]})",
                                       {"kovo_calltrace.override_functions=strlen"});
    const QString id = traceHeader(r);
    const QByteArray text = TestFiles::read(dumpPath(id));
    ASSERT_TRUE(text.startsWith('{')) << qPrintable(id) << text.constData() << log().constData();
    const QJsonObject doc = QJsonDocument::fromJson(text).object();
    // QJsonObject returns its keys sorted, so this compares the exact set of them whatever order
    // the file has.
    EXPECT_EQ(doc.keys(), (QStringList{"duration", "functions", "memory", "request", "url"}));
    // The request texts pass through the privacy expressions too.
    EXPECT_TRUE(doc.value("url").toString().endsWith("/shop/index.php?dump_data=2&token=********"))
        << qPrintable(doc.value("url").toString());
    const QString get = doc.value("request").toObject().value("_GET").toString();
    // The value is in PHP's serialized form, where s:8 announces eight bytes. Masking keeps the
    // length, so the eight stars still agree with that number.
    EXPECT_TRUE(get.startsWith("a:2:{s:9:\"dump_data\";s:1:\"2\";s:5:\"token\";s:8:\"********\";}")) << qPrintable(get);
    EXPECT_EQ(doc.value("request").toObject().value("_POST").toString(), "a:0:{}");

    // Keyed by name for the lookups below. QMap sorts its keys by character code, which puts the
    // capital O first and the braces last in the expected list.
    QMap<QString, QJsonObject> functions;
    for (const QJsonValue& f : doc.value("functions").toArray())
        functions.insert(f.toObject().value("name").toString(), f.toObject());
    EXPECT_EQ(functions.keys(), (QStringList{"Order::save", "greet", "save", "strlen", "{closure}__app_index_php_at_12",
                                             "{main}"}))
        << text.constData();
    // The entry {main} stands for the script itself: it is called once and its inclusive time is
    // the whole duration.
    const QJsonObject main = functions.value("{main}");
    EXPECT_EQ(main.value("call_count").toInt(), 1);
    EXPECT_EQ(main.value("inc").toDouble(), doc.value("duration").toDouble());
    EXPECT_EQ(main.value("file").toString(), "");
    // Only direct callees are listed, each once and in sorted order. strlen is missing because it
    // is called from greet and not from the script.
    EXPECT_EQ(main.value("callees").toArray(),
              (QJsonArray{"Order::save", "greet", "save", "{closure}__app_index_php_at_12"}));
    const QJsonObject greet = functions.value("greet");
    EXPECT_EQ(greet.value("call_count").toInt(), 3);
    EXPECT_EQ(greet.value("file").toString(), "/app/index.php");
    EXPECT_EQ(greet.value("line").toInt(), 20);
    EXPECT_EQ(greet.value("callees").toArray(), QJsonArray{"strlen"});
    // Inclusive time contains the time of the strlen calls, so it cannot be below the exclusive
    // time.
    EXPECT_GE(greet.value("inc").toDouble(), greet.value("exc").toDouble());
    const QJsonObject strlenEntry = functions.value("strlen");
    EXPECT_EQ(strlenEntry.value("call_count").toInt(), 3);
    // A built-in function has no source, so a fixed text stands in the file field and the line is
    // 0.
    EXPECT_EQ(strlenEntry.value("file").toString(), "<built-in>");
    EXPECT_EQ(strlenEntry.value("line").toInt(), 0);
    // A function that calls nothing has no callees key at all, rather than an empty list.
    EXPECT_FALSE(strlenEntry.contains("callees"));
    EXPECT_EQ(functions.value("{closure}__app_index_php_at_12").value("call_count").toInt(), 2);
    // Unlike the text forms, the lite profile is reported as a dump.
    EXPECT_TRUE(log().contains("Reporting successful dump")) << log().constData();
}

TEST_F(CalltraceDumpWriter, AFullBufferGivesATruncatedDumpOfWholeRecordsAndInternalClassesHaveNoOrigin)
{
    // Each call stores a 100000-byte argument: the 512 KB buffer runs full
    // after a few of them.
    const QByteArray big(100000, 'a');
    // The exception is thrown and caught before the large calls, while the buffer still has room
    // for its record.
    QByteArray script = R"({"uri": "/?dump_data=1", "script": [
        {"try": [{"call": "thrower", "body": [{"throw": "Exception", "message": "bad"}]}],
         "catch": "Exception", "handler": []})";
    // Eight arguments make 800000 bytes against a buffer of 524288, so at most five of them can
    // fit. The string limit of 200000 set below keeps each argument from being cut, which would
    // let more calls in.
    for (int i = 0; i < 8; i++)
        script += R"(, {"call": "store", "args": [")" + big + R"("], "def_line": 9, "body": []})";
    script += "]}";
    const TestKovoHost::Result r =
        run(script, {"kovo_calltrace.buffer_size=512K", "kovo_calltrace.max_string=200000"});
    const LoadedDump d = LoadedDump::load(dumpPath(traceHeader(r)));
    ASSERT_TRUE(d.loaded) << log().constData();
    // The match is exact: the full buffer is flagged and nothing else is changed by it.
    EXPECT_EQ(flags(d.header), Flag64Bit | FlagBufferFull);
    EXPECT_EQ(uint64_t(d.fileSize), HeaderSize + d.header.len + d.header.additional_data_len);

    KCTDumpReader reader = d.reader();
    int calls = 0;
    unsigned last = 0;
    QString exceptionClass;
    // Both start at 1, so the zeros expected at the end must have been read from the dump and
    // cannot be left over from here.
    uint64_t exceptionFile = 1, exceptionLine = 1;
    for (uint64_t offset = 0; offset < d.header.len;) {
        KCTDumpReader::Record rec;
        ASSERT_TRUE(reader.record(offset, rec)) << reader.error();
        offset = rec.next;
        last = rec.type;
        // The comparison adds 1 for each recorded call of store; the name check keeps thrower out
        // of the count.
        calls += rec.type == TIME_FUNCTION_CALL && callFacts(reader, rec).name == "store";
        if (rec.type == TIME_FUNCTION_EXCEPTION) {
            KCTDumpReader::Cursor c = reader.payload(rec);
            c.u64("call");
            // Behind the call pointer stands the thrown value, which has to be an object; its
            // class pointer follows the tag directly.
            ASSERT_EQ(c.u8("tag"), TagObject);
            const unsigned char* ce = reader.resolve(c.u64("class"), 40, "class entry");
            ASSERT_NE(ce, nullptr);
            EXPECT_EQ(ce[0], 1) << "an internal class";
            exceptionClass = textAt(reader, KCTDumpReader::load<uint64_t>(ce + ClassNameOffset));
            // Offset 24 holds the 8-byte pointer to the class's file and offset 32 its 4-byte
            // line, both within the 40 bytes resolved above.
            exceptionFile = KCTDumpReader::load<uint64_t>(ce + 24);
            exceptionLine = KCTDumpReader::load<uint32_t>(ce + 32);
        }
    }
    // Whole records only: some calls made it, the rest was dropped, and the
    // closing record went into the reserve.
    EXPECT_GT(calls, 0);
    // Fewer than the eight calls made, which shows that the buffer really ran full and later calls
    // were dropped.
    EXPECT_LT(calls, 8);
    EXPECT_EQ(last, unsigned(TIME_SHUTDOWN));
    EXPECT_EQ(exceptionClass, "Exception");
    // An internal class is declared in no script, so its file pointer and line are stored as zero.
    EXPECT_EQ(exceptionFile, 0u);
    EXPECT_EQ(exceptionLine, 0u);
}
