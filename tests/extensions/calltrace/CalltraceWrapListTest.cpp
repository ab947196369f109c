// The wrap list's prefixes: every character a regular expression gives a
// meaning to is matched as itself, at the start of a name only, and a list
// too long for one expression is split without losing a prefix.

#include "kct_wrap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class WrapList {
public:
    explicit WrapList(const std::vector<std::string>& prefixes)
    {
        std::memset(&_list, 0, sizeof _list);
        kovo_monitor_watchedlist_init(&_list);
        for (const std::string& prefix : prefixes)
            kovo_monitor_watchedlist_add_path(&_list, prefix.data(), int(prefix.size()));
        kovo_monitor_watchedlist_update_regexp(&_list);
    }
    ~WrapList() { kovo_monitor_watchedlist_shutdown(&_list); }
    WrapList(const WrapList&) = delete;
    WrapList& operator=(const WrapList&) = delete;

    bool watched(const std::string& name) const { return kovo_monitor_watchedlist_is_watched(&_list, name.c_str()); }
    int size() const { return _list.size; }

private:
    kovo_watchedlist _list;
};

TEST(CalltraceWrapList, PrefixesMatchAsWrittenAtTheStartOfANameOnly)
{
    struct Case {
        const char* prefix;
        std::vector<const char*> watched;
        std::vector<const char*> not_watched;
    };
    const Case cases[] = {
        {"mysqli_", {"mysqli_query", "mysqli_"}, {"mysql_query", "xmysqli_query", "MYSQLI_QUERY"}},
        {"pdo::", {"pdo::query"}, {"pdo:query", "pdoquery"}},
        {"a.b", {"a.b", "a.bc"}, {"axb", "ab"}},
        {"x[1]", {"x[1]y"}, {"x1", "x[2]"}},
        {"p(q)", {"p(q)"}, {"pq", "p(q"}},
        {"s$", {"s$", "s$t"}, {"s"}},
        {"c^d", {"c^d"}, {"cd"}},
        {"m|n", {"m|n"}, {"m", "n"}},
        {"st*", {"st*"}, {"s", "stt"}},
        {"plus+", {"plus+"}, {"pluss"}},
        {"q?", {"q?"}, {"q", "qq"}},
        {"br{2}", {"br{2}"}, {"brr"}},
        {"back\\s", {"back\\s"}, {"back s", "backs"}},
        {"\"quoted\"", {"quoted_name"}, {"\"quoted\""}},
        {"caf\xe9", {"caf\xe9_bar"}, {"cafe"}},
    };
    for (const Case& c : cases) {
        const WrapList list({c.prefix});
        for (const char* name : c.watched)
            EXPECT_TRUE(list.watched(name)) << c.prefix << " should watch " << name;
        for (const char* name : c.not_watched)
            EXPECT_FALSE(list.watched(name)) << c.prefix << " should not watch " << name;
    }

    // Several prefixes share one expression; none matches an empty list.
    const WrapList several({"curl_", "file_get_contents", "fopen"});
    EXPECT_TRUE(several.watched("curl_exec"));
    EXPECT_TRUE(several.watched("file_get_contents"));
    EXPECT_TRUE(several.watched("fopen"));
    EXPECT_FALSE(several.watched("fclose"));
    const WrapList empty({});
    EXPECT_FALSE(empty.watched("anything"));
}

TEST(CalltraceWrapList, AListTooLongForOneExpressionKeepsEveryPrefix)
{
    // 2000 prefixes of 20 characters, escaped ones among them, fill several
    // expressions.
    std::vector<std::string> prefixes;
    for (int i = 0; i < 2000; i++) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%s%04d_padding_.", i % 2 ? "f" : "g.", i);
        prefixes.push_back(prefix);
    }
    const WrapList list(prefixes);
    ASSERT_EQ(list.size(), 2000);
    for (int i = 0; i < 2000; i++) {
        EXPECT_TRUE(list.watched(prefixes[size_t(i)] + "tail")) << prefixes[size_t(i)];
        std::string other = prefixes[size_t(i)];
        other.back() = 'x';
        EXPECT_FALSE(list.watched(other)) << other;
    }
}

} // namespace
