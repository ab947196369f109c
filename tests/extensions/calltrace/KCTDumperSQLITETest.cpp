#include "KCTDumperSQLITE.h"
#include "KCTFunction.h"
#include "KCTNode.h"
#include "KCTNodeDataFunctionCall.h"
#include "KCTNodeDataIncludeCall.h"
#include "KCTNodeDataScriptError.h"
#include "KCTNodeDataStartup.h"
#include "KCTNodeDataUserEvent.h"
#include "KException.h"
#include "TraceDbRows.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace
{
class KCTDumperSQLITETest : public ::testing::Test
{
protected:
    QString dbPath(const char* name = "trace.db") const { return _dir.filePath(QString::fromLatin1(name)); }

    /// A node of the kind with its payload, under `parent`.
    static std::unique_ptr<KCTNode> node(KCTNode::eNodeType type, KCTNode* parent = nullptr)
    {
        auto n = std::make_unique<KCTNode>(type);
        n->_nodeData = KCTNode::newData(type);
        n->_parent = parent;
        return n;
    }

    QTemporaryDir _dir;
};

TEST_F(KCTDumperSQLITETest, EmptyTreeHoldsTheRootTheMetadataAndTheIndexes)
{
    KCTNode root(KCTNode::kRoot);
    {
        KCTDumperSQLITE writer(dbPath());
        writer.dumpNode(&root, 0);
        writer.dumpFunctionTable(KCTDumperBase::Map_t());
        writer.dumpMetadata(writer.metadata());
        writer.flush();
    }
    TraceDbRows db(dbPath());
    EXPECT_EQ(db.rows(QStringLiteral("SELECT * FROM CT_NODES")),
              (QList<QVariantList>{{root._id, -1, 0, -1, 0, 0, 0, 0, QString(""), QString(""), 0}}));
    EXPECT_EQ(db.count(QStringLiteral("CT_FUNCTIONS_TABLE")), 0);
    EXPECT_EQ(db.count(QStringLiteral("CT_FUNCTIONS_CALLEES")), 0);
    EXPECT_EQ(db.rows(QStringLiteral("SELECT BUFFER_FULL FROM CT_METADATA")), (QList<QVariantList>{{0}}));
    // Unset URL, _GET and _POST are NULL, not empty texts.
    EXPECT_EQ(db.rows(QStringLiteral("SELECT PROPERTY_NAME, PROPERTY_VALUE IS NULL, PROPERTY_VALUE FROM CT_PROPERTIES "
                                     "ORDER BY rowid")),
              (QList<QVariantList>{{QString("BUFFER_FULL"), 0, QString("false")},
                                   {QString("IS_LITE"), 0, QString("false")},
                                   {QString("_POST"), 1, QVariant()},
                                   {QString("_GET"), 1, QVariant()},
                                   {QString("URL"), 1, QVariant()}}));
    // Twelve tables and the five indexes built at flush.
    EXPECT_EQ(db.rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'CT_%' "
                                     "ORDER BY name")),
              (QList<QVariantList>{{QString("CT_CALL_DATA_FUNCTION")},
                                   {QString("CT_CALL_DATA_INCLUDE")},
                                   {QString("CT_CALL_DATA_MONITOR_EVENT")},
                                   {QString("CT_CALL_DATA_REQUEST_STARTUP")},
                                   {QString("CT_CALL_DATA_SAPI_HEADER")},
                                   {QString("CT_CALL_DATA_SAPI_WRITE")},
                                   {QString("CT_CALL_DATA_SCRIPT_ERROR")},
                                   {QString("CT_FUNCTIONS_CALLEES")},
                                   {QString("CT_FUNCTIONS_TABLE")},
                                   {QString("CT_METADATA")},
                                   {QString("CT_NODES")},
                                   {QString("CT_PROPERTIES")}}));
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'CT_%IDX%'"))
                  .toInt(),
              5);
    EXPECT_EQ(db.value(QStringLiteral("PRAGMA page_size")).toInt(), 8192);
}

TEST_F(KCTDumperSQLITETest, RowsCarryNodesPayloadsAndFunctions)
{
    KCTNode root(KCTNode::kRoot);
    auto startup = node(KCTNode::kStartup, &root);
    auto* startupData = static_cast<KCTNodeDataStartup*>(startup->data());
    startupData->setUrl("/index.php");
    startupData->setRequest("GET /index.php?a=1");
    auto call = node(KCTNode::kFunctionCall, startup.get());
    KCTFunction run;
    run.setName("run");
    run.setScope("Job");
    run.setFile("/app/Job.php");
    run._line = 12;
    run._count = 2;
    run._incl = 300;
    run._excl = 200;
    run._memory = 64;
    auto* callData = static_cast<KCTNodeDataFunctionCall*>(call->data());
    callData->_func = &run;
    callData->_flags = KCTNodeDataFunctionCall::kMethod;
    callData->_args = QStringLiteral("1, \"a\"");
    callData->_this = QStringLiteral("object(Job#3)");
    call->_inclusive = 300;
    call->_exclusive = 200;
    call->_memory = 64;
    call->setFile("/app/index.php");
    call->setLine(7);
    auto event = node(KCTNode::kMonitorEvent, call.get());
    static_cast<KCTNodeDataUserEvent*>(event->data())->_eventNumber = 4;
    auto crash = node(KCTNode::kScriptCrash, call.get());

    {
        KCTDumperSQLITE writer(dbPath());
        writer.dumpNode(&root, 0);
        writer.dumpNode(event.get(), 2);
        writer.dumpNode(crash.get(), 3);
        writer.dumpNode(call.get(), 2);
        writer.dumpNode(startup.get(), 1);
        root._childrenCount = 1;
        writer.dumpNode(&root, 0);
        KCTDumperBase::Map_t functions{{QByteArray("runrunJob"), &run}};
        writer.dumpFunctionTable(functions);
        writer.metadata().isFull = true;
        writer.metadata().url = QStringLiteral("/index.php");
        writer.dumpMetadata(writer.metadata());
        writer.flush();
    }
    TraceDbRows db(dbPath());
    // The root was written twice under one id: one row, the final count.
    EXPECT_EQ(db.rows(QStringLiteral("SELECT ID, PARENT_ID, CHILDREN_COUNT FROM CT_NODES WHERE NODE_TYPE=0")),
              (QList<QVariantList>{{root._id, -1, 1}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT PARENT_ID, CALL_DATA_ID, INCLUSIVE, EXCLUSIVE, MEMORY_USAGE, TEXT_PREVIEW, "
                                     "FILE_NAME, LINE_NUMBER FROM CT_NODES WHERE ID=%1")
                          .arg(call->_id)),
              (QList<QVariantList>{
                  {startup->_id, callData->_id, 300, 200, 64, QString("Job::run()"), QString("/app/index.php"), 7}}));
    // A node without payload: CALL_DATA_ID -1 and the node's own preview.
    EXPECT_EQ(db.rows(QStringLiteral("SELECT NODE_TYPE, CALL_DATA_ID, TEXT_PREVIEW FROM CT_NODES WHERE ID=%1")
                          .arg(crash->_id)),
              (QList<QVariantList>{{11, -1, QString("Script Crash!")}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT * FROM CT_CALL_DATA_FUNCTION")),
              (QList<QVariantList>{{callData->_id, run._id, 1, QString("1, \"a\""), QVariant(), QVariant(),
                                    QString("object(Job#3)")}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT * FROM CT_FUNCTIONS_TABLE")),
              (QList<QVariantList>{{run._id, QString("run"), QString("Job"), QString("/app/Job.php"), 12, 2, 300, 200, 64}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT * FROM CT_CALL_DATA_REQUEST_STARTUP")),
              (QList<QVariantList>{
                  {startupData->_id, QString("/index.php"), QString(""), QString(""), QString("GET /index.php?a=1")}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT TEXT_PREVIEW FROM CT_NODES WHERE ID=%1").arg(startup->_id)),
              (QList<QVariantList>{{QString("REQUEST STARTUP: REQUEST: GET /index.php?a=1, URL: /index.php")}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT * FROM CT_CALL_DATA_MONITOR_EVENT")),
              (QList<QVariantList>{{event->data()->_id, 4}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT * FROM CT_METADATA")), (QList<QVariantList>{{1, 1}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT PROPERTY_VALUE FROM CT_PROPERTIES WHERE PROPERTY_NAME IN ('BUFFER_FULL', "
                                     "'URL') ORDER BY rowid")),
              (QList<QVariantList>{{QString("true")}, {QString("/index.php")}}));
}

TEST_F(KCTDumperSQLITETest, UnsetTextsAreNullAndNullStringsEmpty)
{
    KCTNode root(KCTNode::kRoot);
    auto call = node(KCTNode::kFunctionCall, &root); // no function, nothing rendered
    auto include = node(KCTNode::kInclude, &root);   // no file, no exception
    auto error = node(KCTNode::kScriptError, &root); // no file, no message
    static_cast<KCTNodeDataScriptError*>(error->data())->_errorNo = 8;
    {
        KCTDumperSQLITE writer(dbPath());
        for (const KCTNode* n : {call.get(), include.get(), error.get()})
            writer.dumpNode(n, 1);
        writer.flush();
    }
    TraceDbRows db(dbPath());
    EXPECT_EQ(db.rows(QStringLiteral("SELECT FUNCTION_ID, ARGS_STR IS NULL, RETURN_VALUE_STR IS NULL, EXCEPTION_STR IS "
                                     "NULL, THIS_OBJ_STR IS NULL FROM CT_CALL_DATA_FUNCTION")),
              (QList<QVariantList>{{-1, 1, 1, 1, 1}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT TEXT_PREVIEW IS NULL, FILE_NAME FROM CT_NODES WHERE ID=%1").arg(call->_id)),
              (QList<QVariantList>{{1, QString("")}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT FILE_NAME, LINE_NUMBER, EXCEPTION_STR IS NULL FROM CT_CALL_DATA_INCLUDE")),
              (QList<QVariantList>{{QString(""), 0, 1}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT FILE_NAME, ERROR_NUMBER, ERROR_TEXT FROM CT_CALL_DATA_SCRIPT_ERROR")),
              (QList<QVariantList>{{QString(""), 8, QString("")}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT TEXT_PREVIEW FROM CT_NODES WHERE ID=%1").arg(include->_id)),
              (QList<QVariantList>{{QString("INCLUDE ")}}));
}

TEST_F(KCTDumperSQLITETest, MetadataWrittenTwiceAddsRows)
{
    {
        KCTDumperSQLITE writer(dbPath());
        writer.dumpMetadata(writer.metadata());
        writer.dumpMetadata(writer.metadata());
        writer.flush();
    }
    TraceDbRows db(dbPath());
    EXPECT_EQ(db.count(QStringLiteral("CT_METADATA")), 2);
    EXPECT_EQ(db.count(QStringLiteral("CT_PROPERTIES")), 10);
}

TEST_F(KCTDumperSQLITETest, EachWriterWritesCallRowsIntoItsOwnFile)
{
    KCTNode root(KCTNode::kRoot);
    for (const char* name : {"first.db", "second.db"}) {
        auto call = node(KCTNode::kFunctionCall, &root);
        KCTDumperSQLITE writer(dbPath(name));
        writer.dumpNode(call.get(), 1);
        writer.flush();
    }
    // A writer abandoned without flush must not leave the shared call
    // statement bound to its connection either.
    {
        auto call = node(KCTNode::kFunctionCall, &root);
        KCTDumperSQLITE abandoned(dbPath("abandoned.db"));
        abandoned.dumpNode(call.get(), 1);
    }
    auto call = node(KCTNode::kFunctionCall, &root);
    {
        KCTDumperSQLITE writer(dbPath("third.db"));
        writer.dumpNode(call.get(), 1);
        writer.flush();
    }
    // Two writers alive at once, their call rows interleaved.
    {
        auto a = node(KCTNode::kFunctionCall, &root);
        auto b = node(KCTNode::kFunctionCall, &root);
        KCTDumperSQLITE fourth(dbPath("fourth.db"));
        KCTDumperSQLITE fifth(dbPath("fifth.db"));
        fourth.dumpNode(a.get(), 1);
        fifth.dumpNode(b.get(), 1);
        fourth.flush();
        fifth.flush();
    }
    for (const char* name : {"first.db", "second.db", "third.db", "fourth.db", "fifth.db"}) {
        TraceDbRows db(dbPath(name));
        EXPECT_EQ(db.count(QStringLiteral("CT_CALL_DATA_FUNCTION")), 1) << name;
    }
}

TEST_F(KCTDumperSQLITETest, FailuresAreReportedAsExceptions)
{
    // The file cannot be created.
    EXPECT_THROW(KCTDumperSQLITE(_dir.filePath(QStringLiteral("missing/dir/trace.db"))), KException);
    EXPECT_FALSE(QFile::exists(_dir.filePath(QStringLiteral("missing/dir/trace.db"))));

    // A payload row fails: the file holds a header table of another shape.
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
        other.setDatabaseName(dbPath("foreign.db"));
        ASSERT_TRUE(other.open());
        QSqlQuery(other).exec(QStringLiteral("CREATE TABLE CT_CALL_DATA_SAPI_HEADER (ID INTEGER)"));
        other.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
    KCTNode root(KCTNode::kRoot);
    auto header = node(KCTNode::kSAPIHeader, &root);
    KCTDumperSQLITE writer(dbPath("foreign.db"));
    EXPECT_THROW(writer.dumpNode(header.get(), 1), KException);

    // Writing after flush.
    KCTDumperSQLITE closed(dbPath());
    closed.flush();
    EXPECT_THROW(closed.dumpNode(&root, 0), KException);
    EXPECT_THROW(closed.flush(), KException);
}
} // namespace
