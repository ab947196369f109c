// What the data cache keeps apart from the engine: keys and namespaces, the
// cluster task payload, the per-process namespace counters and the switch of
// effective ids at module start.

#include "DataCacheKey.h"
#include "KDataCacheIdSwitch.h"
#include "NamespacesStats.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

TEST(DataCacheKey, SplitsAtTheFirstDoubleColonAndCleansTheNamespace)
{
    const struct {
        QByteArray text;
        QByteArray ns;
        QByteArray key;
    } cases[] = {
        {"plain", "", "plain"},
        {"::k", "", "k"},
        {"a::b::c", "a", "b::c"},
        {"a/b::k", "a_b", "k"},
        {"a\\b::k", "a_b", "k"},
        {"ns::", "ns", ""},
        {QByteArray("ns::k\0tail", 10), "ns", "k"},
        {"a:b", "", "a:b"},
        {"a:b::c", "a:b", "c"},
        {"a:::b", "a", ":b"},
        {"x/y:z::k/v", "x_y:z", "k/v"},
        {"ns:", "", "ns:"},
        {QByteArray("a\0::b", 5), "", "a"},
        {"", "", ""},
        // Namespaces of every length around a word of eight bytes, with a
        // slash at its ends or just after it (in the key, left as it is).
        {"a/::k", "a_", "k"},
        {"abcde::/k", "abcde", "/k"},
        {"ab/cd::key", "ab_cd", "key"},
        {"abcdefg/::k", "abcdefg_", "k"},
        {"/bcdefgh::k", "_bcdefgh", "k"},
        {"abcdefgh/::k", "abcdefgh_", "k"},
        {"abcdefghi::k/ey", "abcdefghi", "k/ey"},
        {"abcdefghijklmno\\::k", "abcdefghijklmno_", "k"},
        {"abcdefghijklmnop::k", "abcdefghijklmnop", "k"},
        {"abcdefghijklmnopq/::k", "abcdefghijklmnopq_", "k"},
    };
    for (const auto& c : cases) {
        const DataCacheKey k = DataCacheKey::parse(c.text.constData(), size_t(c.text.size()));
        EXPECT_EQ(k.ns, c.ns) << c.text.constData();
        EXPECT_EQ(k.key, c.key) << c.text.constData();
        // The copy-free split of the store and fetch paths says the same.
        const DataCacheKeyView v = DataCacheKeyView::parse(c.text.constData(), size_t(c.text.size()));
        EXPECT_EQ(QByteArray(v.ns.data(), int(v.ns.size())), c.ns) << c.text.constData();
        EXPECT_EQ(QByteArray(v.key.data(), int(v.key.size())), c.key) << c.text.constData();
    }
    EXPECT_EQ(DataCacheKey::cleanNamespace("x/y\\z"), QByteArray("x_y_z"));
}

TEST(DataCacheKey, TheCopyFreeSplitAgreesWithTheCopyingOneOnEveryMix)
{
    // Texts of the bytes that matter, at every position around the words the
    // copy-free split reads: NUL, ':', '/', '\\' and a plain byte.
    const char alphabet[] = {'a', ':', '/', '\\', '\0'};
    quint32 seed = 12345;
    for (int round = 0; round < 20000; ++round) {
        seed = seed * 1103515245u + 12345u;
        const int length = int((seed >> 16) % 27);
        QByteArray text;
        for (int i = 0; i < length; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Mostly plain bytes and colons, so that splits come often.
            const quint32 pick = (seed >> 16) % 16;
            text.append(alphabet[pick < 8 ? 0 : pick < 12 ? 1 : pick < 13 ? 2 : pick < 14 ? 3 : 4]);
        }
        const DataCacheKey k = DataCacheKey::parse(text.constData(), size_t(text.size()));
        const DataCacheKeyView v = DataCacheKeyView::parse(text.constData(), size_t(text.size()));
        ASSERT_EQ(QByteArray(v.ns.data(), int(v.ns.size())), k.ns) << text.toHex().constData();
        ASSERT_EQ(QByteArray(v.key.data(), int(v.key.size())), k.key) << text.toHex().constData();
    }
}

TEST(DataCacheKey, TaskPayloadIsCompactWithCacheThenKeys)
{
    EXPECT_EQ(dataCacheTaskPayload(TypeShm, {"a::x", "b"}), QStringLiteral(R"({"cache":"shm","keys":["a::x","b"]})"));
    EXPECT_EQ(dataCacheTaskPayload(TypeDisk, {}), QStringLiteral(R"({"cache":"disk","keys":[]})"));
}

TEST(NamespacesStats, CountsPerStoreAndNamespace)
{
    NamespacesStats stats;
    EXPECT_TRUE(stats.initNsCounter(TypeShm, "a"));
    EXPECT_FALSE(stats.initNsCounter(TypeShm, "a"));
    stats.incrementHits(TypeShm, "a");
    stats.incrementMisses(TypeShm, "b"); // created on the way
    stats.incrementHits(TypeDisk, "");
    stats.incrementHits(TypeDisk, "");
    // Any type but disk is the shared-memory map.
    stats.incrementMisses(StorageType(7), "a");

    EXPECT_EQ(stats.getCounters(TypeShm, "a").hits, 1);
    EXPECT_EQ(stats.getCounters(TypeShm, "a").miss, 1);
    EXPECT_EQ(stats.getCounters(TypeShm, "b").miss, 1);
    EXPECT_EQ(stats.getCounters(TypeDisk, "").hits, 2);
    EXPECT_EQ(stats.getCounters(TypeDisk, "a").hits, 0);
    EXPECT_EQ(stats.getNamespaces(TypeShm), (QList<QByteArray>{"a", "b"}));
    EXPECT_EQ(stats.getNamespaces(TypeDisk), (QList<QByteArray>{""}));
}

namespace {

// Scripted system calls: each records its argument, and the call whose
// number is `failAt` fails.
struct FakeIds
{
    static std::vector<std::pair<char, unsigned>> calls;
    static int failAt;
    static int call(char kind, unsigned id)
    {
        calls.push_back({kind, id});
        return int(calls.size()) == failAt ? -1 : 0;
    }
    static int setegid(gid_t gid) { return call('g', gid); }
    static int seteuid(uid_t uid) { return call('u', uid); }
    static KDataCacheIdSwitch::Calls table() { return KDataCacheIdSwitch::Calls{&setegid, &seteuid}; }
};
std::vector<std::pair<char, unsigned>> FakeIds::calls;
int FakeIds::failAt = 0;

} // namespace

TEST(KDataCacheIdSwitch, PutsTheGroupBackOnEveryPath)
{
    const unsigned oldUid = ::geteuid();
    const unsigned oldGid = ::getegid();
    typedef std::vector<std::pair<char, unsigned>> Calls;
    const struct {
        const char* what;
        int failAt;
        KDataCacheIdSwitch::Result to;
        KDataCacheIdSwitch::Result back;
        bool callBack;
        Calls expected;
    } cases[] = {
        {"all well", 0, KDataCacheIdSwitch::Ok, KDataCacheIdSwitch::Ok, true,
         {{'g', 33}, {'u', 44}, {'u', oldUid}, {'g', oldGid}}},
        {"group switch fails: nothing to undo", 1, KDataCacheIdSwitch::GroupFailed, KDataCacheIdSwitch::Ok, false,
         {{'g', 33}}},
        {"user switch fails: the group goes back at once", 2, KDataCacheIdSwitch::UserFailed, KDataCacheIdSwitch::Ok,
         false, {{'g', 33}, {'u', 44}, {'g', oldGid}}},
        {"user switch back fails: the guard still puts the group back", 3, KDataCacheIdSwitch::Ok,
         KDataCacheIdSwitch::UserFailed, true, {{'g', 33}, {'u', 44}, {'u', oldUid}, {'u', oldUid}, {'g', oldGid}}},
        {"group switch back fails: tried once more at the end", 4, KDataCacheIdSwitch::Ok,
         KDataCacheIdSwitch::GroupFailed, true, {{'g', 33}, {'u', 44}, {'u', oldUid}, {'g', oldGid}, {'g', oldGid}}},
        {"the guard ends without a switch back", 0, KDataCacheIdSwitch::Ok, KDataCacheIdSwitch::Ok, false,
         {{'g', 33}, {'u', 44}, {'u', oldUid}, {'g', oldGid}}},
    };
    for (const auto& c : cases) {
        FakeIds::calls.clear();
        FakeIds::failAt = c.failAt;
        {
            KDataCacheIdSwitch ids(FakeIds::table());
            EXPECT_EQ(ids.switchTo(44, 33), c.to) << c.what;
            if (c.callBack) {
                EXPECT_EQ(ids.switchBack(), c.back) << c.what;
            }
        }
        EXPECT_EQ(FakeIds::calls, c.expected) << c.what;
    }
}
