/*
 * Drives the path from a binary trace dump through an SQLite database to indented text, and
 * compares that text literally. The first test converts a whole sample dump. The others write
 * nodes or functions straight into a database with KCTDumperSQLITE, which makes odd shapes easy to
 * set up. A database has to be flushed and its writer destroyed before the renderer opens it. The
 * failure cases check that an unusable output path or input database surfaces as a KException.
 */
#include "KCTDumpSqlite.h"
#include "KCTDumperSQLITE.h"
#include "KCTDumperTextFile.h"
#include "KCTFunction.h"
#include "KCTNode.h"
#include "KCTNodeDataFunctionCall.h"
#include "KException.h"
#include "SampleDump.h"
#include "TestFiles.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace
{
class KCTDumperTextFileTest : public ::testing::Test
{
protected:
    QString path(const char* name) const { return _dir.filePath(QString::fromLatin1(name)); }

    /// Renders a trace database into a text file and gives the text.
    QByteArray render(const QString& dbPath) const
    {
        // The text is read back while the renderer is still alive, so dump() itself has to get
        // everything into the file before it returns.
        const QString out = path("out.txt");
        KCTDumperTextFile renderer(out);
        renderer.dump(dbPath);
        return TestFiles::read(out);
    }

    // GoogleTest creates a new fixture for each test, so file names such as out.txt never collide
    // between tests. The directory and its contents go away with the fixture.
    QTemporaryDir _dir;
};

TEST_F(KCTDumperTextFileTest, ConvertedDumpRendersAsIndentedText)
{
    const QString dumpPath = path("req.7");
    TestFiles::write(dumpPath, sampleDump().bytes());
    const LoadedDump dump(TestFiles::read(dumpPath));
    // The converter returns the database path as a C string that the caller owns and releases with
    // free(), so it is decoded into a QString before that.
    char* dbPath = KCTDumper_DumpSqlite(&dump.header, dump.buf(), QFile::encodeName(dumpPath).constData());
    ASSERT_NE(dbPath, nullptr);
    const QByteArray text = render(QFile::decodeName(dbPath));
    std::free(dbPath);
    // Exclusive time is inclusive time minus the direct children: RINIT has 1000000 - 800 =
    // 999200, and main has 800 - 100 - 200 = 500. Two spaces of indentation stand for one level.
    EXPECT_EQ(text.toStdString(),
              "\nRoot, Inc:0, Exc: 0"
              "\n  RINIT, Inc:1000000, Exc: 999200, data: (RINIT) URL [/shop], HOST [shop.example] REQ [/shop?id=1]"
              "\n    Func, Inc:800, Exc: 500, data: ::main() Args [1, \"x\"], Ret [\"ok\"]"
              "\n      Incl, Inc:100, Exc: 100, data: (Inc) /app/lib.php"
              "\n      Func, Inc:200, Exc: 200, data: Cart::add() Args [3, 1.5], Ret [true]"
              "\n      SAPI write, Inc:0, Exc: 0, data: (WRITE) TEXT [\"hello\"LOC [/app/index.php,9]"
              "\n      SAPI header, Inc:0, Exc: 0, data: (HEADER) TEXT [HEADER REPLACE \"Content-Type: text/html\"]"
              "\n      Script error, Inc:0, Exc: 0, data: (ERROR) LOC [/app/index.php,12] ERROR [8]"
              "\n      Monitor event, Inc:0, Exc: 0, data: (EVENT) Number [1]"
              "\n    Script exit, Inc:0, Exc: 0"
              "\n\nFunctions: \n\n"
              "::main(), inc: 800, exc: 500, memory: 400, count: 1\n"
              "Cart::add(), inc: 200, exc: 200, memory: 0, count: 1\n");
}

TEST_F(KCTDumperTextFileTest, NodesWithoutPayloadOrFunctionAndDeepNodes)
{
    // Root > call without function > include > crash, written directly.
    KCTNode root(KCTNode::kRoot);
    auto call = std::make_unique<KCTNode>(KCTNode::kFunctionCall);
    call->_nodeData = KCTNode::newData(KCTNode::kFunctionCall);
    call->_parent = &root;
    auto include = std::make_unique<KCTNode>(KCTNode::kInclude);
    include->_nodeData = KCTNode::newData(KCTNode::kInclude);
    include->_parent = call.get();
    auto crash = std::make_unique<KCTNode>(KCTNode::kScriptCrash);
    crash->_parent = include.get();
    // Inclusive and exclusive are set independently here, so the negative value must come out with
    // its sign and not be recomputed or clamped.
    crash->_inclusive = 5;
    crash->_exclusive = -2;
    {
        KCTDumperSQLITE writer(path("t.db"));
        // Every node is passed with the same second argument, 0, so the nesting in the expected
        // text comes from the _parent links alone. Crash is three links below the root and gets
        // six spaces.
        for (const KCTNode* n : {&root, call.get(), include.get(), crash.get()})
            writer.dumpNode(n, 0);
        writer.flush();
    }
    // A payload without content still prints its labels with empty brackets, while the crash node,
    // which was given no payload, has no "data:" part.
    EXPECT_EQ(render(path("t.db")).toStdString(), "\nRoot, Inc:0, Exc: 0"
                                                  "\n  Func, Inc:0, Exc: 0, data:  Args [], Ret []"
                                                  "\n    Incl, Inc:0, Exc: 0, data: (Inc) "
                                                  "\n      CRASH, Inc:5, Exc: -2"
                                                  "\n\nFunctions: \n\n");
}

TEST_F(KCTDumperTextFileTest, RootOnlyAndNoRoot)
{
    KCTNode root(KCTNode::kRoot);
    {
        KCTDumperSQLITE writer(path("root.db"));
        writer.dumpNode(&root, 0);
        writer.flush();
    }
    EXPECT_EQ(render(path("root.db")).toStdString(), "\nRoot, Inc:0, Exc: 0\n\nFunctions: \n\n");

    // Without a root row the text starts with the function section; a
    // function without scope still gets its "::".
    KCTFunction f;
    f.setName("helper");
    f._count = 4;
    {
        KCTDumperSQLITE writer(path("functions.db"));
        // The map holds a pointer to f, so f has to outlive the call that writes the table.
        writer.dumpFunctionTable(KCTDumperBase::Map_t{{QByteArray("helper"), &f}});
        writer.flush();
    }
    EXPECT_EQ(render(path("functions.db")).toStdString(),
              "\n\nFunctions: \n\n::helper(), inc: 0, exc: 0, memory: 0, count: 4\n");
}

TEST_F(KCTDumperTextFileTest, FailuresAreReported)
{
    const QString missingDir = path("no/such/dir/out.txt");
    try {
        // Opening the file happens in the constructor, so a bad path is reported before any
        // database is touched.
        KCTDumperTextFile renderer(missingDir);
        ADD_FAILURE() << "no exception";
    } catch (const KException& e) {
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // The text after the prefix is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open output file: " + missingDir.toStdString() + ". ", 0), 0u)
            << e.what();
    }

    // A database that does not exist is an error, not a new empty file, and
    // the output stays empty; so does a file that is no trace database.
    TestFiles::write(path("notes.db"), "plain text");
    for (const char* db : {"missing.db", "notes.db"}) {
        const QString out = path("out.txt");
        KCTDumperTextFile renderer(out);
        EXPECT_THROW(renderer.dump(path(db)), KException) << db;
        EXPECT_TRUE(TestFiles::read(out).isEmpty()) << db;
    }
    // SQLite by default creates a missing database when opening it, so this catches a renderer
    // that opens its input that way.
    EXPECT_FALSE(QFile::exists(path("missing.db")));
}
} // namespace
