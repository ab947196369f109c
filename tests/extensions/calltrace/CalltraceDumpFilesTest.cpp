// The tracer's PHP functions that read stored dumps, in the request host:
// header facts, AMF3 conversions and the trace database, and the dump
// directory that the converting functions keep to.

#include "DumpWriter.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

using namespace KCTDump;

namespace {

// Each test gets its own installation directory, and the host started by call() reads its settings
// from that directory's etc. Dumps belong in var/calltrace, which SetUp has to create before a
// test can write one there.
class CalltraceDumpFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_inst.isValid());
        ASSERT_TRUE(QDir().mkpath(_inst.path(QStringLiteral("var/calltrace"))));
        // An environment variable set here reaches the processes started later, so it has to be in
        // place before the first call(). TearDown unsets it, or the next test in this process
        // would inherit a path to a removed directory.
        qputenv("KOVO_TMPDIR", _inst.path(QStringLiteral("tmp")).toUtf8());
    }
    void TearDown() override { qunsetenv("KOVO_TMPDIR"); }

    QString dumpPath(const QString& name) const { return _inst.path(QStringLiteral("var/calltrace/") + name); }

    static QByteArray fixtureDump()
    {
        // A small complete trace: startup, one call, its return, shutdown. The return record
        // points back at the call record through `call`, so the call has to be written first. The
        // three startup texts are what the inspect test expects as url, orig_url and host, and the
        // reason 2 comes back as well.
        DumpWriter w;
        w.setReason(2);
        w.rec(TIME_STARTUP).ts(1, 0).mem(64).ptr(w.text("/shop/cart")).ptr(w.text("/cart")).ptr(w.text("web1")).end();
        const DumpWriter::Ptr call =
            w.rec(TIME_FUNCTION_CALL).ts(1, 5).mem(64).ptr(w.function("f", DumpWriter::Ptr(), "/app/a.php", 3)).i32(0).end();
        w.rec(TIME_FUNCTION_RETURN).ts(1, 9).mem(64).ptr(call).end();
        w.rec(TIME_SHUTDOWN).ts(2, 0).mem(64).ptr(DumpWriter::Ptr{DumpWriter::Ptr::Record, 0}).end();
        return w.bytes();
    }

    // Calls one function with the arguments; its result (and the run).
    QJsonValue call(const QString& function, const QJsonArray& args, TestKovoHost::Result *run = nullptr)
    {
        // The script has a single step, so the function's first recorded return value is the
        // result wanted. The step asks for use_result because the tests compare that value.
        const QJsonObject request{
            {"script", QJsonArray{QJsonObject{{"call", function}, {"args", args}, {"use_result", true}}}}};
        TestKovoHost::Result r = TestKovoHost::run(
            request, {"-z", KOVO_CALLTRACE_EXT, "-d", "kovo.conf_dir=" + _inst.path(QStringLiteral("etc")), "-d",
                      "kovo_calltrace.override_functions=strlen"});
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        const QJsonValue result = r.returnsOf(function).at(0);
        if (run)
            *run = r;
        return result;
    }
    static QStringList warnings(const TestKovoHost::Result& r)
    {
        // Collects the message of each error event whatever its level, so an empty list means the
        // call raised nothing at all.
        QStringList out;
        for (const QJsonValue& e : r.events("error"))
            out << e.toObject().value("message").toString();
        return out;
    }

    TestInstallation _inst;
};

} // namespace

TEST_F(CalltraceDumpFiles, InspectGivesTheHeaderFactsOfADump)
{
    const QString path = dumpPath("dump.0.77.1");
    TestFiles::write(path, fixtureDump());
    // The second argument is handed back as the id; the other facts come from the file.
    const QJsonObject facts = call("kovo_calltrace_dump_inspect", {path, "0.77.1"}).toObject();
    EXPECT_EQ(facts.value("id").toString(), "0.77.1");
    EXPECT_EQ(facts.value("url").toString(), "/shop/cart");
    EXPECT_EQ(facts.value("orig_url").toString(), "/cart");
    EXPECT_EQ(facts.value("host").toString(), "web1");
    EXPECT_EQ(facts.value("reason").toInt(), 2);
    // The reported size leaves out the 48-byte header: a file of 300 bytes would give 252.
    EXPECT_EQ(qint64(facts.value("size").toDouble()), QFileInfo(path).size() - 48);
    EXPECT_EQ(qint64(facts.value("time").toDouble()), QFileInfo(path).lastModified().toSecsSinceEpoch());

    // 48 bytes are only a header; a missing file gives false without a warning.
    TestFiles::write(dumpPath("dump.small"), fixtureDump().left(48));
    TestKovoHost::Result small;
    EXPECT_EQ(call("kovo_calltrace_dump_inspect", {dumpPath("dump.small"), "x"}, &small), QJsonValue(false));
    EXPECT_TRUE(warnings(small).join('\n').contains("is too small")) << qPrintable(warnings(small).join('\n'));
    TestKovoHost::Result missing;
    // The path does not exist, yet the result is the same false as for the small file; the empty
    // warning list is what tells the two apart.
    EXPECT_EQ(call("kovo_calltrace_dump_inspect", {dumpPath("dump.none"), "x"}, &missing), QJsonValue(false));
    EXPECT_TRUE(warnings(missing).isEmpty());
}

TEST_F(CalltraceDumpFiles, ConversionsWriteBesideTheDumpInTheDumpDirectory)
{
    const QString path = dumpPath("dump.0.77.2");
    TestFiles::write(path, fixtureDump());
    // Each conversion returns the path it wrote: the dump's own name with .amf or .db added.
    EXPECT_EQ(call("kovo_calltrace_dump_amf_file", {path}).toString(), path + ".amf");
    EXPECT_GT(QFileInfo(path + ".amf").size(), 10);
    EXPECT_EQ(call("kovo_calltrace_dump_sqlite_file", {path}).toString(), path + ".db");
    EXPECT_TRUE(QFileInfo(path + ".db").isFile());
}

TEST_F(CalltraceDumpFiles, ConversionsRefuseFilesOutsideTheDumpDirectory)
{
    // Every file written here holds a well-formed dump, so a refusal can come from its place or
    // its name but not from its content.
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath("dump.0.77.3");
    TestFiles::write(outside, fixtureDump());
    const QString link = dumpPath("dump.link");
    ASSERT_TRUE(QFile::link(outside, link));
    TestFiles::write(dumpPath("other.0.77.3"), fixtureDump());
    TestFiles::write(_inst.path(QStringLiteral("var/dump.0.77.4")), fixtureDump());
    ASSERT_TRUE(QDir().mkpath(dumpPath("dump.sub")));
    TestFiles::write(dumpPath("dump.sub/x"), fixtureDump());

    struct Case {
        const char* what;
        QString path;
    };
    const Case cases[] = {
        {"a dump elsewhere", outside},
        {"a symbolic link in the dump directory", link},
        {"a way out through ..", dumpPath("../dump.0.77.4")},
        {"a file of the dump directory not named after the base", dumpPath("other.0.77.3")},
        {"a file below the dump directory", dumpPath("dump.sub/x")},
    };
    for (const Case& c : cases) {
        // Both converters have to refuse each path, so the five cases make ten host runs.
        for (const char* function : {"kovo_calltrace_dump_amf_file", "kovo_calltrace_dump_sqlite_file"}) {
            TestKovoHost::Result r;
            EXPECT_EQ(call(function, {c.path}, &r), QJsonValue(false)) << c.what << " " << function;
            EXPECT_TRUE(warnings(r).join('\n').contains("Unable to open file")) << c.what;
        }
        EXPECT_FALSE(QFile::exists(c.path + ".amf")) << c.what;
        EXPECT_FALSE(QFile::exists(c.path + ".db")) << c.what;
    }
    // For the link case the loop looked beside the link; a converter that resolved the link first
    // would have written beside its target, which is checked here.
    EXPECT_FALSE(QFile::exists(outside + ".amf"));
    EXPECT_FALSE(QFile::exists(outside + ".db"));
}
