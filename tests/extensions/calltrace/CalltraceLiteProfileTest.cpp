// The lite profiler's folding on call trees built through its hooks, with
// function records of the engine: recursion as far as the profiler looks for
// it, closures, and a request that calls nothing.

#include "TestFiles.h"
#include "kct_lite.h"
#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Engine {
    Engine()
    {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        kovo_request_activate();
    }
};

/// The functions the tests make; they live until the program ends, as the
/// profiler may keep pointers to them between requests, and are freed then.
struct MadeFunctions {
    std::vector<kovo_op_array *> ops;
    ~MadeFunctions()
    {
        for (kovo_op_array *op : ops)
            kovo_destroy_op_array(op);
    }
};

kovo_function *userFunction(const char *name, uint32_t line, bool closure = false)
{
    static Engine engine;
    static MadeFunctions made;
    kovo_string *file = kovo_string_init_interned("/app/a.php", 10, 1);
    kovo_op_array *op = kovo_new_op_array(file, kovo_string_init_interned(name, strlen(name), 1), 1);
    made.ops.push_back(op);
    op->line_start = line;
    if (closure)
        op->fn_flags |= KOVO_ACC_CLOSURE;
    return reinterpret_cast<kovo_function *>(op);
}

// Writes the profile and reads back its functions by name.
QMap<QString, QJsonObject> profile(double *duration = nullptr)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath("profile"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(calltrace_dump_tree(fd, path.constData()));
    const QJsonObject doc = QJsonDocument::fromJson(TestFiles::read(dir.filePath("profile"))).object();
    calltrace_cleanup_tree();
    QMap<QString, QJsonObject> functions;
    for (const QJsonValue &f : doc.value("functions").toArray())
        functions.insert(f.toObject().value("name").toString(), f.toObject());
    if (duration)
        *duration = doc.value("duration").toDouble();
    return functions;
}

void takeTwentyMs()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

TEST(CalltraceLiteProfile, ARequestThatCallsNothingIsItsMainAlone)
{
    userFunction("unused", 1);
    calltrace_init_tree();
    double duration = 0;
    const QMap<QString, QJsonObject> functions = profile(&duration);
    ASSERT_EQ(functions.keys(), QStringList{"{main}"});
    const QJsonObject main = functions.value("{main}");
    EXPECT_EQ(main.value("call_count").toInt(), 1);
    EXPECT_EQ(main.value("inc").toDouble(), duration);
    EXPECT_EQ(main.value("exc").toDouble(), duration);
    EXPECT_FALSE(main.contains("callees"));
    EXPECT_EQ(main.value("file").toString(), "");
    EXPECT_EQ(main.value("line").toInt(), 0);
}

// f calls itself through a chain of `between` other functions; the inner call
// of f takes 20 ms. Both calls count in f's exclusive total, so that total is
// the outer call's duration less the chain's own time. A call recognised as
// recursive adds nothing to the inclusive total (the outer call's duration);
// one that is not adds its 20 ms once more.
TEST(CalltraceLiteProfile, RecursionIsRecognisedThroughEighteenCallsBetweenButNotNineteen)
{
    kovo_function *f = userFunction("f", 10);
    struct Case {
        int between;
        bool recognised;
    };
    for (const Case &c : {Case{0, true}, Case{18, true}, Case{19, false}}) {
        std::vector<kovo_function *> chain;
        for (int i = 0; i < c.between; i++)
            chain.push_back(userFunction(("g" + std::to_string(i)).c_str(), uint32_t(20 + i)));
        calltrace_init_tree();
        calltrace_before_user_function(f);
        for (kovo_function *g : chain)
            calltrace_before_user_function(g);
        calltrace_before_user_function(f);
        takeTwentyMs();
        calltrace_after_user_function(f);
        for (auto g = chain.rbegin(); g != chain.rend(); ++g)
            calltrace_after_user_function(*g);
        calltrace_after_user_function(f);
        double duration = 0;
        const QMap<QString, QJsonObject> functions = profile(&duration);
        const QJsonObject fEntry = functions.value("f");
        EXPECT_EQ(fEntry.value("call_count").toInt(), 2) << c.between;
        EXPECT_EQ(fEntry.value("line").toInt(), 10);
        const double inc = fEntry.value("inc").toDouble();
        const double exc = fEntry.value("exc").toDouble();
        EXPECT_EQ(inc - exc < 20000.0, c.recognised) << c.between << ": inc " << inc << " exc " << exc;
        if (c.between == 0) {
            EXPECT_EQ(inc, exc);
        }
        EXPECT_LE(inc, c.recognised ? duration : 2 * duration);
        // Both calls count in the exclusive total: the inner call's 20 ms.
        EXPECT_GE(fEntry.value("exc").toDouble(), 20000.0) << c.between;
        EXPECT_EQ(fEntry.value("callees").toArray(),
                  c.between ? QJsonArray{"g0"} : QJsonArray{"f"}) << c.between;
    }
}

TEST(CalltraceLiteProfile, ClosuresOfOneLineShareAnEntryAndAreNeverRecursive)
{
    kovo_function *a = userFunction("{closure}", 12, true);
    kovo_function *b = userFunction("{closure}", 12, true);
    calltrace_init_tree();
    calltrace_before_user_function(a);
    calltrace_before_user_function(b);
    takeTwentyMs();
    calltrace_after_user_function(b);
    calltrace_after_user_function(a);
    double duration = 0;
    const QMap<QString, QJsonObject> functions = profile(&duration);
    const QJsonObject closure = functions.value("{closure}__app_a_php_at_12");
    EXPECT_EQ(closure.value("call_count").toInt(), 2) << qPrintable(functions.keys().join(' '));
    EXPECT_EQ(closure.value("file").toString(), "/app/a.php");
    EXPECT_EQ(closure.value("line").toInt(), 12);
    // The nested call's time counts twice: closures are not recognised.
    EXPECT_GE(closure.value("inc").toDouble() - closure.value("exc").toDouble(), 20000.0);
    EXPECT_LE(closure.value("inc").toDouble(), 2 * duration);
    EXPECT_EQ(closure.value("callees").toArray(), QJsonArray{"{closure}__app_a_php_at_12"});
}
