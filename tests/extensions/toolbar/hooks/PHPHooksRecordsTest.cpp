// The hook layer's building blocks in the test process: the list, the
// string holder, names and keys of call records, the wildcard match, chains,
// and the watch tables across requests.

#include "KCString.h"
#include "KEventHandler.h"
#include "KEventHooks.h"
#include "KException.h"
#include "KList.h"
#include "KSmartPtr.h"
#include "KWatchedFunction.h"
#include "PHPFunction.h"
#include "PrivacyHandler.h"
#include "kovo_engine.h"
#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <cstring>

namespace {

TEST(KListTest, StackAndBothWalks)
{
    KList<int> list;
    EXPECT_EQ(list.top(), nullptr);
    list.pop(); // nothing on an empty list
    EXPECT_TRUE(list.isEmpty());
    int a = 1, b = 2, c = 3;
    list.push(&a);
    list.push(&b);
    list.push(&c);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.top(), &c);
    QList<int> up, down;
    for (int* v = list.iterFirst(); v; v = list.iterNext())
        up << *v;
    for (int* v = list.iterLast(); v; v = list.iterPrev())
        down << *v;
    EXPECT_EQ(up, (QList<int>{1, 2, 3}));
    EXPECT_EQ(down, (QList<int>{3, 2, 1}));
    list.pop();
    EXPECT_EQ(list.top(), &b);
    list.clear();
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.iterFirst(), nullptr);
}

TEST(KCStringTest, EmptyTextHoldsNothingAndBorrowedTextIsNotFreed)
{
    KCString holder(QByteArray("owned"));
    EXPECT_STREQ(holder.c_str(), "owned");
    holder.assign(QByteArray());
    EXPECT_EQ(holder.c_str(), nullptr);
    static const char borrowed[] = "borrowed";
    holder.assign(borrowed);
    EXPECT_EQ(holder.c_str(), borrowed);
    holder.clear();
    EXPECT_EQ(holder.c_str(), nullptr);
}

TEST(PHPFunctionNames, ClosureNamesAndFullNames)
{
    struct Case {
        const char* file;
        int line;
        const char* name;
    } cases[] = {
        {"/var/www/app/Index.php", 12, "{closure}__var_www_app_index_php_at_12"},
        {"C:\\Sites\\My App (2).PHP", 3, "{closure}_c__sites_my_app__2__php_at_3"},
        {"", 0, "{closure}__at_0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PHPFunction::getClosureName(c.file, c.line), QByteArray(c.name)) << c.file;

    PHPFunction method;
    method.setClassName("PDO");
    method.setName("Query");
    EXPECT_EQ(method.getFullnameBytes(), QByteArray("pdo::query"));
    // Latin-1 capitals lower too; the multiplication sign is no letter.
    PHPFunction latin1;
    latin1.setClassName("\xC9T\xC9");
    latin1.setName("M\xC0\xD7\xDE\xDF");
    EXPECT_EQ(latin1.getFullnameBytes(), QByteArray("\xE9t\xE9::m\xE0\xD7\xFE\xDF"));
    PHPFunction plain;
    plain.setName("mysqli_query");
    EXPECT_EQ(plain.getFullnameBytes(), QByteArray("::mysqli_query"));
    PHPFunction closure;
    closure.enableFlag(PHPFunction::FLAG_CLOSURE, true);
    closure.setName("{closure}__a_php_at_1");
    EXPECT_EQ(closure.getFullnameBytes(), QByteArray("{closure}__a_php_at_1"));
    PHPFunction nameless;
    EXPECT_EQ(nameless.getFullnameBytes(), QByteArray());
}

TEST(PHPFunctionRecords, ResetAggregatedDataKeepsNamesOnly)
{
    PHPFunction f;
    f.setClassName("PDO");
    f.setName("query");
    f.getFullname();
    f.enableFlag(PHPFunction::FLAG_WATCHED | PHPFunction::FLAG_DATABASE, true);
    TimeVal_t t0{10, 0}, t1{10, 500};
    f.getCallInfo().incTimesCalled();
    f.getCallInfo().startTimers(t0);
    ++f.getCallInfo()._depth;
    f.getCallInfo().stopTimers(t1);
    --f.getCallInfo()._depth;
    EXPECT_EQ(f.getCallInfo().getInclusiveElapsed(), 500);
    KSmartPtr<KHookCallback> entry(new KHookCallback);
    f.addCallback(entry);
    f.addCallback(entry); // already attached: no change
    EXPECT_EQ(f.getCallbacks().size(), 1);
    // A frame of the request that ends: an unwatched call of the next one
    // does not replace it.
    kovo_execute_data frame{};
    f.setCurrentExecuteData(&frame);

    f.resetAggregatedData();
    EXPECT_EQ(f.getCurrentExecuteData(), nullptr);
    EXPECT_EQ(f._functionFlags, 0);
    EXPECT_EQ(f.getCallInfo().getTimesCalled(), 0);
    EXPECT_EQ(f.getCallInfo().getInclusiveElapsed(), 0);
    EXPECT_EQ(f.getCallInfo().getExclusiveElapsed(), 0);
    EXPECT_TRUE(f.getCallbacks().isEmpty());
    EXPECT_EQ(entry.refCount(), 1);
    EXPECT_STREQ(f.getName(), "query");
    EXPECT_EQ(f.getFullnameBytes(), QByteArray("pdo::query"));
}

TEST(KWatchedFunctionTest, KeysPatternsAndWildcards)
{
    EXPECT_EQ(KWatchedFunction::getKey("PDO", "query"), QByteArray("pdo::query"));
    EXPECT_EQ(KWatchedFunction::getKey("", "mysqli_query"), QByteArray("::mysqli_query"));
    KWatchedFunction every;
    EXPECT_EQ(every.getWildcardPattern(), QByteArray("*"));

    struct Case {
        const char* text;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"myclass::getname", "MyClass::get*", true},
        {"myclass::set", "myclass::get*", false},
        {"::f", "*", true},
        {"", "*", true},
        {"::mysql_query", "::mysql_?uery", true},
        {"::mysql_query", "::mysql_", false},
        {"a::b::c", "*::c", true},
        {"abcabd", "*abd", true},
        {"abc", "a*c*", true},
        {"abc", "a*d", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KWatchedFunction::wildcardMatch(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
}

TEST(PHPFunctionValueText, ValuesAsBacktracesShowThem)
{
    kovo_engine_startup();
    kval array, nested, object, number;
    kovo_array_init(&array);
    kovo_add_index_long(&array, 0, 1);
    kovo_add_assoc_long(&array, "a", 2);
    kovo_add_index_bool(&array, kovo_ulong(-1), 1);
    kovo_array_init(&nested);
    kovo_add_assoc_string(&nested, "k", "v");
    kovo_add_assoc_kval(&array, "n", &nested);
    kovo_add_assoc_null(&array, "z");
    EXPECT_EQ(PHPFunction::kvalToString(&array).toStdString(), "0=>1, a=>2, 18446744073709551615=>1, n=>k=>v, z=><kovo-null>");
    kovo_object_init(&object);
    EXPECT_EQ(PHPFunction::kvalToString(&object).toStdString(), "<kovo-object name=\"stdClass\">");
    KVAL_DOUBLE(&number, 123456789.0);
    EXPECT_EQ(PHPFunction::kvalToString(&number).toStdString(), "1.23457e+08");
    bool thrown = false;
    try {
        PHPFunction::kvalToString(nullptr);
    } catch (const KException& e) {
        thrown = QString(e.what()) == "Don't know how to conver NULL kval to String";
    }
    EXPECT_TRUE(thrown);
    kovo_val_release(&array);
    kovo_val_release(&object);
}

class Recorder : public KEventHandler
{
public:
    void first(PHPFunction* f) { seen << "first " + QString::fromUtf8(f->getFullnameBytes()); }
    void second(PHPFunction* f) { seen << "second " + QString::fromUtf8(f->getFullnameBytes()); }
    QStringList seen;
};

TEST(KHookCallbackTest, WholeChainRunsInOrderAndSkipsIncompleteEntries)
{
    Recorder r;
    KHookCallback head;
    head.setSink(&r);
    head.setEnterFunc(kHookMember(&Recorder::first));
    KSmartPtr<KHookCallback> noSink(new KHookCallback);
    noSink->setEnterFunc(kHookMember(&Recorder::second));
    KSmartPtr<KHookCallback> noMember(new KHookCallback);
    noMember->setSink(&r);
    KSmartPtr<KHookCallback> last(new KHookCallback);
    last->setSink(&r);
    last->setEnterFunc(kHookMember(&Recorder::second));
    head.setNext(noSink);
    noSink->setNext(noMember);
    noMember->setNext(last);
    EXPECT_EQ(head.last(), last.get());

    PHPFunction f;
    f.setName("f");
    head.callEnter(&f, true);
    head.callEnter(nullptr, true);
    head.callEnter(&f, false);
    EXPECT_EQ(r.seen, (QStringList{"first ::f", "second ::f", "first ::f"}));
}

class KEventHooksTables : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KEventHooks::setResourceID(0);
        _hooks = KEventHooks::getInstance();
        KEventHooks::setEnabled(true);
        _hooks->requestInit();
    }
    void TearDown() override
    {
        KEventHooks::release();
        for (PHPFunction* f : _made)
            f->destroy();
        KEventHooks::setResourceID(-1);
    }

    /// A record as the layer makes it at a first call, entered and left once.
    PHPFunction* call(const char* className, const char* name)
    {
        PHPFunction* f = _hooks->findFunction(KWatchedFunction::getKey(className, name));
        if (!f) {
            f = PHPFunction::create();
            if (*className)
                f->setClassName(className);
            f->setName(name);
            _made << f;
            _hooks->onPHPFunctionCreated(f);
        }
        _hooks->onFunctionEnter(f, nullptr);
        _hooks->onFunctionLeave(nullptr, nullptr, nullptr);
        return f;
    }
    void nextRequest()
    {
        _hooks->cleanup();
        for (PHPFunction* f : _made)
            f->destroy();
        _made.clear();
        _hooks->requestInit();
    }

    KEventHooks* _hooks = nullptr;
    QList<PHPFunction*> _made;
    Recorder _recorder;
};

TEST_F(KEventHooksTables, FirstHandlerWinsAndLateWatchesStayWithTheirRecord)
{
    _hooks->addWatchFunction("PDO", "query", &_recorder, kHookMember(&Recorder::first), nullptr);
    _hooks->addWatchFunction("PDO", "query", &_recorder, kHookMember(&Recorder::second), nullptr);
    call("PDO", "query");
    EXPECT_EQ(_recorder.seen, QStringList{"first pdo::query"});

    // Added while the record exists: for that record, for this request.
    _hooks->addWatchFunction("PDO", "query", &_recorder, kHookMember(&Recorder::second), nullptr);
    _recorder.seen.clear();
    call("PDO", "query");
    EXPECT_EQ(_recorder.seen, (QStringList{"first pdo::query", "second pdo::query"}));

    // Next request: the stored watch alone; its shared entry was never linked to the late one.
    nextRequest();
    _recorder.seen.clear();
    call("PDO", "query");
    EXPECT_EQ(_recorder.seen, QStringList{"first pdo::query"});
    _hooks->removeWatchFunction("pdo", "QUERY");
    _recorder.seen.clear();
    call("PDO", "query");
    EXPECT_TRUE(_recorder.seen.isEmpty());
    nextRequest();
    call("PDO", "query");
    EXPECT_TRUE(_recorder.seen.isEmpty());
}

TEST_F(KEventHooksTables, EnableAfterWatchFiresOnceAtCreation)
{
    _hooks->setExtensionEnableFunction("", "boot", &_recorder, kHookMember(&Recorder::first), nullptr);
    _hooks->setExtensionEnableFunction("", "boot", &_recorder, kHookMember(&Recorder::second), nullptr);
    call("", "boot");
    EXPECT_EQ(_recorder.seen, (QStringList{"first ::boot", "second ::boot"}));
    nextRequest();
    _recorder.seen.clear();
    call("", "boot");
    EXPECT_TRUE(_recorder.seen.isEmpty());
    // Registered after the function's first call in the request: not in this request.
    _hooks->setExtensionEnableFunction("", "boot", &_recorder, kHookMember(&Recorder::first), nullptr);
    call("", "boot");
    EXPECT_TRUE(_recorder.seen.isEmpty());
}

TEST_F(KEventHooksTables, DatabaseChainNeedsAHandlerAndAMember)
{
    _hooks->registerDbFunctionCallback(nullptr, kHookMember(&Recorder::first), nullptr);
    _hooks->registerDbFunctionCallback(&_recorder, nullptr, nullptr);
    EXPECT_FALSE(call("", "mysqli_query")->isDatabaseFunction()); // no database chain: not classified
    nextRequest();
    _hooks->registerDbFunctionCallback(&_recorder, kHookMember(&Recorder::first), nullptr);
    EXPECT_TRUE(call("", "mysqli_query")->isDatabaseFunction());
    EXPECT_TRUE(call("mysqli", "query")->isDatabaseFunction());
    EXPECT_FALSE(call("MySqli", "connect")->isDatabaseFunction()); // class names compare exactly
    EXPECT_FALSE(call("", "strlen")->isDatabaseFunction());
    EXPECT_EQ(_recorder.seen, (QStringList{"first ::mysqli_query", "first mysqli::query"}));
}

TEST_F(KEventHooksTables, OpArrayKeptAcrossRequestsGetsTheNewRequestsRecord)
{
    kovo_string* file = kovo_string_init("/app/a.php", 10, 1);
    kovo_string* name = kovo_string_init("kept", 4, 1);
    kovo_op_array* op = kovo_new_op_array(file, name, 1);
    PHPFunction* first = KEventHooks::getPHPFunction(op);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KEventHooks::getPHPFunction(op), first); // through the slot
    first->getCallInfo().setTimesCalled(5);
    nextRequest(); // the record is destroyed; the op array keeps its slot
    // Another function takes the slot's position in the new request, so only
    // the request's generation tells the kept slot from its record.
    kovo_string* otherName = kovo_string_init("other", 5, 1);
    kovo_op_array* other = kovo_new_op_array(file, otherName, 1);
    ASSERT_NE(KEventHooks::getPHPFunction(other), nullptr);
    PHPFunction* second = KEventHooks::getPHPFunction(op);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->_magic, PHPFunction::MAGIC);
    EXPECT_EQ(second->getCallInfo().getTimesCalled(), 0);
    EXPECT_EQ(second->getFullnameBytes(), QByteArray("::kept"));
    EXPECT_EQ(_hooks->findFunction("::kept"), second);
    kovo_destroy_op_array(other);
    kovo_string_release(otherName);
    kovo_destroy_op_array(op);
    kovo_string_release(name);
    kovo_string_release(file);
}

} // namespace

TEST(PrivacyHandlerArrays, AReferencedSecretIsMaskedAsTheValueItRefersTo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto& file : {std::make_pair("kovo_privacy_keys.txt", "password*\n"),
                             std::make_pair("kovo_privacy_regex.txt", "\\b\\d{16}\\b\n"),
                             std::make_pair("kovo_privacy_functions.txt", "")}) {
        QFile f(dir.filePath(QLatin1String(file.first)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(file.second);
    }
    PrivacyHandler* privacy = PrivacyHandler::instance();
    privacy->init(dir.path(), true, KDebug::STDERR);

    // {"note": &"4111111111111111", "plain": &"hello"}: both elements references.
    kval source, target, card, plain;
    kovo_array_init(&source);
    KVAL_STRINGL(&card, "4111111111111111", 16);
    kovo_val_make_ref(&card);
    kovo_hash_str_add(KV_ARR(&source), "note", 4, &card);
    KVAL_STRINGL(&plain, "hello", 5);
    kovo_val_make_ref(&plain);
    kovo_hash_str_add(KV_ARR(&source), "plain", 5, &plain);
    kovo_array_init(&target);
    ASSERT_TRUE(privacy->maskArray(&source, &target));

    const auto text = [&](const char* key) {
        kval* value = kovo_val_deref(kovo_hash_str_find(KV_ARR(&target), key, std::strlen(key)));
        return value && KV_IS_STRING(value) ? QByteArray(KV_STRVAL(value), int(KV_STRLEN(value))) : QByteArray("?");
    };
    EXPECT_EQ(text("note"), QByteArray(privacy->getMaskString()));
    EXPECT_EQ(text("plain"), QByteArray("hello"));
    kovo_val_release(&target);
    kovo_val_release(&source);
    PrivacyHandler::release();
}

// The service keeps its answers per key and value: they follow the lists
// when these are loaded again, and a copy is asked for only when masking
// changes something.
TEST(PrivacyHandlerArrays, KeptAnswersFollowTheListsAndOnlyChangesAskForACopy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto lists = [&](const char* keys) {
        for (const auto& file : {std::make_pair("kovo_privacy_keys.txt", keys),
                                 std::make_pair("kovo_privacy_regex.txt", "\\b\\d{16}\\b\n"),
                                 std::make_pair("kovo_privacy_functions.txt", "")}) {
            QFile f(dir.filePath(QLatin1String(file.first)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(file.second);
        }
    };
    const auto array = [](std::initializer_list<std::pair<const char*, const char*>> elements) {
        kval a;
        kovo_array_init(&a);
        for (const auto& e : elements) {
            kval v;
            if (e.second)
                KVAL_STRINGL(&v, e.second, std::strlen(e.second));
            else
                kovo_array_init(&v); // an empty nested array
            kovo_hash_str_add(KV_ARR(&a), e.first, std::strlen(e.first), &v);
        }
        return a;
    };
    lists("password*\n");
    PrivacyHandler* privacy = PrivacyHandler::instance();
    privacy->init(dir.path(), true, KDebug::STDERR);
    const struct {
        std::initializer_list<std::pair<const char*, const char*>> elements;
        bool changes;
    } cases[] = {
        {{{"user", "ann"}, {"q", "a=1&b=2"}}, false},
        {{{"user", "ann"}, {"password_hash", "x"}}, true},
        {{{"note", "4111111111111111"}}, true},
        {{{"q", "password=1&b=2"}}, true},
        {{{"user", "ann"}, {"empty", nullptr}}, true},
        {{}, false},
    };
    for (int round = 0; round < 2; ++round) { // the second round from the kept answers
        for (const auto& c : cases) {
            kval a = array(c.elements);
            EXPECT_EQ(privacy->maskingChanges(&a), c.changes) << "round " << round;
            kovo_val_release(&a);
        }
    }
    kval user = array({{"user", "ann"}});
    EXPECT_FALSE(privacy->maskingChanges(&user));
    lists("user\n");
    privacy->init(dir.path(), true, KDebug::STDERR);
    EXPECT_TRUE(privacy->maskingChanges(&user)) << "the new list applies at once";
    kval target;
    kovo_array_init(&target);
    ASSERT_TRUE(privacy->maskArray(&user, &target));
    kval* masked = kovo_hash_str_find(KV_ARR(&target), "user", 4);
    ASSERT_TRUE(masked && KV_IS_STRING(masked));
    EXPECT_EQ(QByteArray(KV_STRVAL(masked), int(KV_STRLEN(masked))), QByteArray(privacy->getMaskString()));
    kval password = array({{"password", "x"}});
    EXPECT_FALSE(privacy->maskingChanges(&password));
    privacy->init(dir.path(), false, KDebug::STDERR);
    EXPECT_FALSE(privacy->maskingChanges(&user)) << "masking off";
    kovo_val_release(&target);
    kovo_val_release(&user);
    kovo_val_release(&password);
    PrivacyHandler::release();
}
