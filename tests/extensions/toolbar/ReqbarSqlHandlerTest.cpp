// The SQL monitor's base and the privacy service in the test process: the
// bound-value table and substitution orders, query completion, transaction
// numbering, the registries' sweeps, DSN masking and masked array copies.

#include "KReqbar.h"
#include "PHPFunction.h"
#include "PrivacyHandler.h"
#include "ReqbarPdoHandler.h"
#include "ReqbarSqlHandler.h"
#include "StatisticsGlobals.h"
#include "StatmodDirectives.h"
#include "kovo_engine.h"
#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace {

// Owns one engine value and releases it at the end of the scope. When a value is handed over to an
// array, the test must set it back to undefined, or it would be released twice. Do not copy a
// Value: the copy would hold the same kval without a reference of its own, and both destructors
// would release it.
struct Value {
    // Starting as undefined lets the destructor skip a Value that a test declared but never
    // filled.
    Value() { KVAL_UNDEF(&v); }
    ~Value()
    {
        if (!KV_IS_UNDEF(&v))
            kovo_val_release(&v);
    }
    kval v;
};

// The smallest concrete handler: it answers the two questions that depend on the database with
// fixed values, so a test can tell from a finished query whether the handler was asked.
class TestHandler : public ReqbarSqlHandler
{
public:
    TestHandler() : ReqbarSqlHandler(KDebug::STDERR) {}
    QString getErrorMsg(KReqbar::SqlQuery&, const DbConnectionPtr&, const StatementPtr&, PHPFunction*) override
    {
        return QStringLiteral("the error");
    }
    int getAffectedRows(KReqbar::SqlQuery&, const DbConnectionPtr&, const StatementPtr&, PHPFunction*) override
    {
        // Unlike the 7 the tests preset and the 0 of a failed query, so the source of a row count
        // can be recognised.
        return 42;
    }
    using ReqbarSqlHandler::loggableValue;
};

// Drives the handler directly, without a host process or a script. Statement records come from
// statement(), get their values through the bind helpers and are read back through resolved().
class SqlMonitorBase : public ::testing::Test
{
protected:
    // Runs once before the suite's first test. The engine must be up before any test creates an
    // engine string, array or object. PrivacyService makes the same calls, so either suite can run
    // alone.
    static void SetUpTestSuite()
    {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
    }
    // The connection and statement registries, the privacy service and the size limit are reached
    // through statics and outlive the fixture. They are put back here so that one test does not
    // change the next.
    void TearDown() override
    {
        _handler.reset(true);
        PrivacyHandler::release();
        ReqbarSqlHandler::maxBoundValueSize = 1;
    }

    /// A statement record of `text` with the values bound as given.
    ReqbarSqlHandler::StatementPtr statement(const QString& text, const QString& bindChar = QStringLiteral(":"))
    {
        // The record is made directly and not through createStatement, so it needs no engine
        // object and does not take part in the sweeps.
        ReqbarSqlHandler::StatementPtr s(new ReqbarSqlHandler::DbMonitoredPreparedStmt);
        s->query = text;
        s->bindChar = bindChar;
        return s;
    }
    void bind(const ReqbarSqlHandler::StatementPtr& s, const kval* key, const kval* value)
    {
        _handler.addBoundValue(s, key, value);
    }
    void bindAt(const ReqbarSqlHandler::StatementPtr& s, kovo_long position, const char* text)
    {
        // Both values are released when the helper returns. resolved() can therefore rely only on
        // what addBoundValue has taken over by then.
        Value key, value;
        KVAL_LONG(&key.v, position);
        KVAL_STRING(&value.v, text);
        bind(s, &key.v, &value.v);
    }
    // The name may be given with or without the statement's bind character; ":id" and "id2" both
    // find their placeholders.
    void bindNamed(const ReqbarSqlHandler::StatementPtr& s, const char* name, const char* text)
    {
        Value key, value;
        KVAL_STRING(&key.v, name);
        KVAL_STRING(&value.v, text);
        bind(s, &key.v, &value.v);
    }
    QString resolved(const ReqbarSqlHandler::StatementPtr& s)
    {
        // Filling starts from the statement's query text and writes to resolvedQuery, so the same
        // record can be resolved again with other values.
        _handler.replaceBoundValues(s);
        return s->resolvedQuery;
    }

    TestHandler _handler;
};

TEST_F(SqlMonitorBase, BoundValuesShowAsTheToolbarShowsThem)
{
    // The precision decides how many digits a double shows. With 17 digits, 0.1 would read
    // 0.10000000000000001.
    EG(precision) = 14;
    Value null, no, yes, number, real, binary, exact, over, array, reference;
    KVAL_NULL(&null.v);
    KVAL_FALSE(&no.v);
    KVAL_TRUE(&yes.v);
    KVAL_LONG(&number.v, -12);
    KVAL_DOUBLE(&real.v, 0.1);
    // The length is passed because a C string would end at the zero byte. That byte is what makes
    // the value count as binary.
    KVAL_STRINGL(&binary.v, "a\0b", 3);
    // The border case: 1024 bytes are still shown in full, and with one byte more only the first
    // 32 remain, followed by the marker.
    const QByteArray limit(1024, 'y');
    KVAL_STRINGL(&exact.v, limit.constData(), size_t(limit.size()));
    const QByteArray beyond = limit + "z";
    KVAL_STRINGL(&over.v, beyond.constData(), size_t(beyond.size()));
    kovo_array_init(&array.v);
    // A bound variable can arrive as a reference. It must show the value behind it, here the same
    // -12 as the plain number.
    kovo_val_new_ref(&reference.v, &number.v);
    // A missing value (nullptr) gives an empty text, while the engine's null gives a quoted
    // marker. Booleans and numbers stand without quotes, and every marker is quoted like a string.
    struct Case {
        const kval* value;
        QString shown;
    } cases[] = {
        {nullptr, ""},
        {&null.v, "'<kovo-null>'"},
        {&no.v, "0"},
        {&yes.v, "1"},
        {&number.v, "-12"},
        {&real.v, "0.1"},
        {&binary.v, "'<kovo-binary-value>'"},
        {&exact.v, "'" + QString::fromLatin1(limit) + "'"},
        {&over.v, "'" + QString(32, QLatin1Char('y')) + "<kovo-too-large-value>'"},
        {&array.v, "'<kovo-array>'"},
        {&reference.v, "-12"},
    };
    // The value goes through both conversions, from engine value to QVariant and from there to
    // text, so the table fixes their combined result.
    for (const Case& c : cases)
        EXPECT_EQ(ReqbarSqlHandler::qvariantToPresentableQString(ReqbarSqlHandler::kvalToBoundQVariant(c.value)).toStdString(),
                  c.shown.toStdString());
}

TEST_F(SqlMonitorBase, SubstitutionOrders)
{
    // Position 2 bound before position 1.
    ReqbarSqlHandler::StatementPtr positional = statement("a = ? and b = ?");
    // The order of binding must not matter: the key is the position, so "first" goes to the first
    // question mark although it was bound last.
    bindAt(positional, 2, "second");
    bindAt(positional, 1, "first");
    EXPECT_EQ(resolved(positional).toStdString(), "a = 'first' and b = 'second'");

    // A "?" inside a value is never taken for the next placeholder.
    ReqbarSqlHandler::StatementPtr question = statement("a = ? and b = ?");
    bindAt(question, 1, "why?");
    bindAt(question, 2, "x");
    // With one replacement after another, the second value would land in the question mark of
    // "why?" and give a = 'why'x'' and b = ?.
    EXPECT_EQ(resolved(question).toStdString(), "a = 'why?' and b = 'x'");

    // A name and a longer one that starts with it, in either form and order.
    ReqbarSqlHandler::StatementPtr named = statement("id = :id or id = :id2 or x = :id");
    bindNamed(named, ":id", "one");
    bindNamed(named, "id2", "two");
    // Replacing ":id" first, without looking at what follows it, would turn ":id2" into 'one'2.
    // The name :id occurs twice, and both places are filled from the one binding.
    EXPECT_EQ(resolved(named).toStdString(), "id = 'one' or id = 'two' or x = 'one'");

    // Ten numbered placeholders with "$": the tenth is not the first followed by a zero.
    QString text;
    for (int i = 1; i <= 10; ++i)
        text += QStringLiteral("$%1 ").arg(i);
    ReqbarSqlHandler::StatementPtr dollar = statement(text.trimmed(), QStringLiteral("$"));
    for (int i = 1; i <= 10; ++i) {
        Value key, value;
        KVAL_STRING(&key.v, QByteArray("$" + QByteArray::number(i)).constData());
        KVAL_LONG(&value.v, i * 100);
        bind(dollar, &key.v, &value.v);
    }
    EXPECT_EQ(resolved(dollar).toStdString(), "100 200 300 400 500 600 700 800 900 1000");

    // A second execution with a new array shows that array only.
    ReqbarSqlHandler::StatementPtr again = statement("v = ?");
    Value first, second;
    kovo_array_init(&first.v);
    kovo_add_next_index_string(&first.v, "a");
    kovo_array_init(&second.v);
    kovo_add_next_index_string(&second.v, "b");
    // The array counts from 0 and the placeholders from 1, so index 0 fills the first question
    // mark.
    _handler.bindParamsFromKvalArray(again, &first.v);
    EXPECT_EQ(resolved(again).toStdString(), "v = 'a'");
    _handler.bindParamsFromKvalArray(again, &second.v);
    // This works only because the query text is untouched by the first round: "v = 'a'" has no
    // placeholder left to fill.
    EXPECT_EQ(resolved(again).toStdString(), "v = 'b'");
}

TEST_F(SqlMonitorBase, LeadingKeywords)
{
    struct Case {
        const char* text;
        const char* keyword;
    } cases[] = {
        {"begin", "BEGIN"},
        {"  -- note\n  Commit work", "COMMIT"},
        {"/* a */ /* b */ROLLBACK", "ROLLBACK"},
        {"# mysql comment\nbegin;", "BEGIN"},
        {"update t set c = 'commit'", "UPDATE"},
        {"select commit_id from t", "SELECT"},
        {"BEGINNING", "BEGINNING"},
        {"", ""},
        {"/* never closed", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReqbarSqlHandler::leadingKeyword(QString::fromLatin1(c.text)).toStdString(), std::string(c.keyword))
            << c.text;
}

TEST_F(SqlMonitorBase, CompletionAndTransactionNumbering)
{
    // Plays the part of the script's PDO object, by which the connection is registered and found
    // again.
    Value object;
    kovo_object_init(&object.v);
    ReqbarSqlHandler::DbConnectionPtr db =
        _handler.createNewDatabaseConnection("db", &object.v, ReqbarSqlHandler::DbMonitoredObject::TYPE_PDO);
    ASSERT_TRUE(db);
    PHPFunction call;
    Value rv;
    // The call object is given the address of rv once. The lambda below changes the value behind
    // it before each query is finished.
    call.setReturnValue(&rv.v);
    // Finishes one query as if the monitored call had returned `result`, with nullptr standing for
    // the engine's null. The default of -2 rows means that no count is known yet, so finishQuery
    // asks the handler. A count such as 7 is kept when the query succeeds.
    auto finish = [&](const char* text, const kval* result, bool nullIsFailure, int presetRows = -2) {
        KReqbar::SqlQuery q;
        q.resolvedStmt = QString::fromLatin1(text);
        q.rowsAffected = presetRows;
        if (result)
            kovo_val_copy(&rv.v, result);
        else
            KVAL_NULL(&rv.v);
        _handler.finishQuery(q, db, ReqbarSqlHandler::StatementPtr(), &call, nullIsFailure);
        // rv lives on across the calls, so it is released and set to undefined each time;
        // otherwise its destructor would release the last value once more.
        kovo_val_release(&rv.v);
        KVAL_UNDEF(&rv.v);
        return q;
    };
    Value yes, no;
    KVAL_TRUE(&yes.v);
    KVAL_FALSE(&no.v);
    // Each round opens and closes one transaction. The commit still belongs to it, the select
    // after it has -1, and the next begin gets the next number, so the rounds give 1, 2 and 3.
    // Upper and lower case keywords work alike.
    for (int tx = 1; tx <= 3; ++tx) {
        EXPECT_EQ(finish("begin", &yes.v, false).transactionId, tx);
        EXPECT_EQ(finish("insert", &yes.v, false).transactionId, tx);
        EXPECT_EQ(finish("COMMIT", &yes.v, false).transactionId, tx);
        EXPECT_EQ(finish("select", &yes.v, false).transactionId, -1);
    }
    // The preset 7 must not survive a failure: the count becomes 0 and the error text is fetched
    // from the handler.
    const KReqbar::SqlQuery failed = finish("bad", &no.v, false, 7);
    EXPECT_EQ(failed.status, KReqbar::SqlQuery::QUERY_FAIL);
    EXPECT_EQ(failed.rowsAffected, 0);
    EXPECT_EQ(failed.errorMsg.toStdString(), "the error");
    EXPECT_EQ(finish("kept", &yes.v, false, 7).rowsAffected, 7);
    EXPECT_EQ(finish("asked", &yes.v, false).rowsAffected, 42);
    // Whether null means failure is for the caller to say, so the same return value gives both
    // outcomes here.
    EXPECT_EQ(finish("null", nullptr, true).status, KReqbar::SqlQuery::QUERY_FAIL);
    EXPECT_EQ(finish("null", nullptr, false).status, KReqbar::SqlQuery::QUERY_SUCCESS);
    // The second argument is the status to fall back on when there is no return value to judge. A
    // true result wins over it.
    EXPECT_EQ(_handler.returnValToQueryStatus(&yes.v, KReqbar::SqlQuery::QUERY_UNKNOWN), KReqbar::SqlQuery::QUERY_SUCCESS);
    EXPECT_EQ(_handler.returnValToQueryStatus(nullptr, KReqbar::SqlQuery::QUERY_WARNING), KReqbar::SqlQuery::QUERY_WARNING);

    _handler.reset(true);
    EXPECT_FALSE(ReqbarSqlHandler::GET_DB_BY_OBJ(&object.v));
    // The shared pointer in the test keeps the record alive after the reset, so db->obj can still
    // be read. The registry no longer knows it, and the answer is the same -1 as outside a
    // transaction.
    EXPECT_EQ(_handler.getCurrentTransactionId(db->obj), -1);
}

TEST_F(SqlMonitorBase, SweepsDropWhatTheScriptNoLongerHolds)
{
    // Four objects: a connection, one statement the test goes on holding, one it lets go, and one
    // created without a connection.
    Value connection, kept, dropped, orphan;
    kovo_object_init(&connection.v);
    kovo_object_init(&kept.v);
    kovo_object_init(&dropped.v);
    kovo_object_init(&orphan.v);
    _handler.createNewDatabaseConnection("db", &connection.v, ReqbarSqlHandler::DbMonitoredObject::TYPE_PDO);
    _handler.createStatement(&kept.v, &connection.v);
    _handler.createStatement(&dropped.v, &connection.v);
    _handler.createStatement(&orphan.v, nullptr);
    // The key must be taken now, since the value can no longer be asked for it after its release.
    const qint64 droppedKey = ReqbarSqlHandler::keyOf(&dropped.v);
    kovo_val_release(&dropped.v); // the script lets go; the monitor's copy remains
    KVAL_UNDEF(&dropped.v);
    EXPECT_TRUE(ReqbarSqlHandler::GET_STATEMENT_BY_OBJ_ID(droppedKey)); // not before the next sweep
    // The new object is made while the monitor still holds the dropped one, so the two cannot
    // share a key. Creating its statement record starts the sweep that removes the dropped record.
    Value other;
    kovo_object_init(&other.v);
    _handler.createStatement(&other.v, &connection.v);
    EXPECT_FALSE(ReqbarSqlHandler::GET_STATEMENT_BY_OBJ_ID(droppedKey));
    // The test's own Value still holds this object, and that keeps its record through the sweep.
    EXPECT_TRUE(ReqbarSqlHandler::GET_STATEMENT_BY_OBJ(&kept.v));

    // Removing a connection takes its statements along, even those the script still holds.
    _handler.removeDatabaseConnection(&connection.v);
    EXPECT_FALSE(ReqbarSqlHandler::GET_DB_BY_OBJ(&connection.v));
    EXPECT_FALSE(ReqbarSqlHandler::GET_STATEMENT_BY_OBJ(&kept.v));
    EXPECT_TRUE(ReqbarSqlHandler::GET_STATEMENT_BY_OBJ(&orphan.v)); // creatingObject 0 stays
}

TEST_F(SqlMonitorBase, DsnPasswordIsMasked)
{
    // The value runs from the equals sign to the next semicolon. The key is found in any case and
    // keeps its spelling, and the other parts stay as they are. The number of stars does not
    // depend on the password's length. A DSN without a password comes back unchanged.
    struct Case {
        const char* dsn;
        const char* shown;
    } cases[] = {
        {"mysql:host=db;password=s3cret;dbname=shop", "mysql:host=db;password=******;dbname=shop"},
        {"pgsql:host=db;dbname=shop;Password = s3;cret", "pgsql:host=db;dbname=shop;Password =******;cret"},
        {"sqlite:/var/db/app.db", "sqlite:/var/db/app.db"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReqbarPdoHandler::maskedDsn(QString::fromLatin1(c.dsn)).toStdString(), std::string(c.shown));
}

// Each test writes its own lists, then calls init() on the shared instance with the directory and
// the switch. The files must exist before that call.
class PrivacyService : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
    }
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        write("kovo_privacy_keys.txt", "; list of key attributes for which values should be masked to ensure user privacy.\n"
                                       "; Values can be one of: whole word, prefix (e.g. word*), suffix (e.g. *word). "
                                       "Case insensitive\npassword*\n*password\n*credit_card\nccv\nssn\npincode\n");
        write("kovo_privacy_regex.txt", "\\b\\d{16}\\b\n\\b\\d{4}-\\d{4}-\\d{4}-\\d{4}\\b\n");
        write("kovo_privacy_functions.txt", "");
    }
    // Drops the instance, so the lists and the switch of one test do not reach the next.
    void TearDown() override { PrivacyHandler::release(); }
    void write(const char* name, const QByteArray& text)
    {
        QFile f(_dir.filePath(QLatin1String(name)));
        // A failure here ends only write(), but as SetUp calls it, googletest then skips the test
        // body.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QTemporaryDir _dir;
};

TEST_F(PrivacyService, OffMasksNothing)
{
    PrivacyHandler* p = PrivacyHandler::instance();
    // The directory holds the full lists, so whatever is left unmasked below is due to the switch
    // alone.
    p->init(_dir.path(), false, KDebug::STDERR);
    // No match can begin at -7, so the value shows below that the position was not written to.
    int position = -7, length = -7;
    EXPECT_FALSE(p->shouldMask("password"));
    EXPECT_FALSE(p->shouldMaskValue("4111111111111111", position, length));
    EXPECT_EQ(position, -7);
    Value name, source, target;
    KVAL_STRING(&name.v, ":password");
    EXPECT_FALSE(p->shouldMaskBindVariablePlaceHolder(&name.v));
    kovo_array_init(&source.v);
    kovo_add_assoc_string(&source.v, "password", "x");
    kovo_array_init(&target.v);
    // False means that the target was not filled, so a caller has to go on using the source.
    EXPECT_FALSE(p->maskArray(&source.v, &target.v));
    EXPECT_EQ(kovo_hash_num_elements(KV_ARR(&target.v)), 0u);
}

TEST_F(PrivacyService, PlaceholdersAndArrays)
{
    PrivacyHandler* p = PrivacyHandler::instance();
    p->init(_dir.path(), true, KDebug::STDERR);
    // One leading placeholder character is taken off before the name is compared with the list.
    // The last name shows that case does not matter: it matches *password.
    for (const char* name : {"password", ":password", "$password", "?password", "@password", "USER_PASSWORD"}) {
        Value v;
        KVAL_STRING(&v.v, name);
        EXPECT_TRUE(p->shouldMaskBindVariablePlaceHolder(&v.v)) << name;
    }
    Value oneColon, twoColons, lone, position;
    // Only the first placeholder character goes: ":ccv" is not the whole word.
    KVAL_STRING(&oneColon.v, ":ccv");
    // Taking off one colon leaves ":ccv", which is not the listed whole word "ccv".
    KVAL_STRING(&twoColons.v, "::ccv");
    EXPECT_TRUE(p->shouldMaskBindVariablePlaceHolder(&oneColon.v));
    // Nothing is left of a lone question mark, and a numeric position has no name, so neither can
    // match a key. Such values can still be masked by their content.
    KVAL_STRING(&lone.v, "?");
    KVAL_LONG(&position.v, 1);
    EXPECT_FALSE(p->shouldMaskBindVariablePlaceHolder(&twoColons.v));
    EXPECT_FALSE(p->shouldMaskBindVariablePlaceHolder(&lone.v));
    EXPECT_FALSE(p->shouldMaskBindVariablePlaceHolder(&position.v));
    int at = 0, length = 0;
    EXPECT_TRUE(p->shouldMaskValue("card 4111-1111-1111-1111 end", at, length));
    // "card " takes up positions 0 to 4, so the match begins at 5. Four groups of four digits and
    // three dashes make its length of 19.
    EXPECT_EQ(at, 5);
    EXPECT_EQ(length, 19);

    Value source, target, secretNested, nested, empty;
    kovo_array_init(&source.v);
    kovo_add_assoc_string(&source.v, "user", "bob");
    kovo_add_assoc_string(&source.v, "password", "hunter2");
    // The key 0 gives nothing away, so this entry can only be found through its 16 digits.
    kovo_add_index_string(&source.v, 0, "4111111111111111");
    // Neither the key nor the whole value is on a list. The secret is a parameter inside a query
    // string, named by the listed key "pincode".
    kovo_add_assoc_string(&source.v, "q", "a=1&pincode=1234");
    kovo_array_init(&secretNested.v);
    kovo_add_next_index_string(&secretNested.v, "x");
    kovo_add_assoc_kval(&source.v, "ssn", &secretNested.v);
    // The source array now owns the nested one. Setting the Value to undefined keeps its
    // destructor from releasing the array a second time.
    KVAL_UNDEF(&secretNested.v);
    kovo_array_init(&nested.v);
    kovo_add_assoc_string(&nested.v, "ccv", "123");
    kovo_add_assoc_kval(&source.v, "inner", &nested.v);
    KVAL_UNDEF(&nested.v);
    kovo_array_init(&empty.v);
    kovo_add_assoc_kval(&source.v, "none", &empty.v);
    KVAL_UNDEF(&empty.v);
    kovo_array_init(&target.v);
    ASSERT_TRUE(p->maskArray(&source.v, &target.v));
    // Gives a marker both for a missing key and for a value that is no string, so a failed
    // comparison does not read through a null pointer.
    auto text = [&](const char* key) {
        const kval* v = kovo_hash_str_find(KV_ARR(&target.v), key, strlen(key));
        return v && KV_IS_STRING(v) ? std::string(KV_STRVAL(v)) : std::string("<absent>");
    };
    EXPECT_EQ(text("user"), "bob");
    EXPECT_EQ(text("password"), "****");
    // The key itself is listed, so the whole nested array is replaced by one masked string.
    EXPECT_EQ(text("ssn"), "****");
    const kval* zero = kovo_hash_index_find(KV_ARR(&target.v), 0);
    ASSERT_TRUE(zero && KV_IS_STRING(zero));
    EXPECT_STREQ(KV_STRVAL(zero), "****");
    // How the masked query string looks is left open; what counts is that it changed and that the
    // secret is gone.
    EXPECT_NE(text("q"), "a=1&pincode=1234");
    EXPECT_EQ(text("q").find("1234"), std::string::npos);
    // The key "inner" is not listed, so the array stays an array and masking goes on inside it.
    const kval* inner = kovo_hash_str_find(KV_ARR(&target.v), "inner", 5);
    ASSERT_TRUE(inner && KV_IS_ARRAY(inner));
    const kval* ccv = kovo_hash_str_find(KV_ARR(inner), "ccv", 3);
    ASSERT_TRUE(ccv && KV_IS_STRING(ccv));
    EXPECT_STREQ(KV_STRVAL(ccv), "****");
    // An empty nested array is left out of the copy altogether.
    EXPECT_EQ(kovo_hash_str_find(KV_ARR(&target.v), "none", 4), nullptr);

    Value none, out;
    kovo_array_init(&none.v);
    kovo_array_init(&out.v);
    // With masking on, an empty source gives false as well, so false alone does not tell that the
    // service is off.
    EXPECT_FALSE(p->maskArray(&none.v, &out.v));
}

} // namespace
