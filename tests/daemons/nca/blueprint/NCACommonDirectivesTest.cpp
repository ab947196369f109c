// Which directives stay on the node: the ignore and except lists built from
// fixed names and the configuration's excluded directives.
#include "NCACommonDirectives.h"

#include "NCAConfig.h"
#include "TestFiles.h"
#include "TestInstallation.h"

#include <gtest/gtest.h>

namespace {

// Feeds NCACommonDirectives configurations written as real INI files and checks which directive
// names it ignores or excepts. A test builds an NCAConfig through configWith, hands it to the
// static initialize and then queries the static functions by name. The lists belong to the class
// and not to the fixture, so a test has to call initialize before its first query or it would see
// what an earlier test left behind.
class NCACommonDirectivesTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(install.isValid()); }

    // Writes both INI files first, because loadINISettings reads them from disk. The excluded text
    // goes in unchanged, so stray blanks and commas reach the parsing under test. The load is
    // checked with EXPECT_TRUE because the ASSERT macros need a function that returns void.
    NCAConfig configWith(const QByteArray& excluded)
    {
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                    {{"kovo.webserver_type", "nginx"}});
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/nca.ini")),
                                    {{"kovo_server_daemon.exclude_directives", excluded}});
        NCAConfig config(install.path(QStringLiteral("etc/nca.ini")));
        EXPECT_TRUE(config.loadINISettings());
        return config;
    }

    TestInstallation install;
};

TEST_F(NCACommonDirectivesTest, FixedNamesKeepTheNodesOwnDirectivesOut)
{
    NCACommonDirectives::initialize(configWith(""));
    struct Case
    {
        const char* name;
        bool ignored;
        bool excepted;
    };
    // The two answers are independent: keep_alive_interval is both ignored and excepted. The
    // restart_strategy names contain the listed kovo_server_daemon and still must not be ignored,
    // so a bare substring match would fail here.
    const Case cases[] = {
        {"kovo.node_id", true, false},
        {"cluster_node_id", true, false},
        {"kovo_server_daemon.cluster_node_id", true, false},
        {"kovo_server_daemon.log_verbosity_level", true, false},
        {"kovo_server_daemon.keep_alive_interval", true, true},
        {"kovo_server_daemon.restart_strategy", false, false},
        {"kovo_server_daemon.restart_strategy_value", false, false},
        {"kovo_server_daemon.webserver.error_reporting_level", false, false},
        {"KOVO_SERVER_DAEMON.log_verbosity_level", false, false}, // case counts
        {"kovo_sc.network.hostname", true, false},
        {"kovo_extension_manager.dir_ext", true, false},
        {"kovo_extension_manager.extension_dir", true, false},
        {"kovo_extension_manager.enabled", false, false},
        {"memory_limit", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NCACommonDirectives::ignoreDirective(QString::fromLatin1(c.name)), c.ignored);
        EXPECT_EQ(NCACommonDirectives::exceptDirective(QString::fromLatin1(c.name)), c.excepted);
    }
}

TEST_F(NCACommonDirectivesTest, ExcludedDirectivesAddSubstringsOnceAndBlankEntriesAreDropped)
{
    // Split at the commas and trimmed, this gives opcache.jit, blank, node_id, opcache.jit, blank
    // and zend.assertions. The blanks go, node_id is already a fixed name and the second
    // opcache.jit is a repeat, so two entries follow the six fixed ones.
    NCACommonDirectives::initialize(configWith(" opcache.jit , ,node_id,opcache.jit,,zend.assertions "));
    EXPECT_EQ(NCACommonDirectives::ignoreDirectives(),
              QStringList({"node_id", "cluster_node_id", "kovo_sc.network.hostname", "kovo_server_daemon",
                           "kovo_extension_manager.dir", "kovo_extension_manager.extension", "opcache.jit",
                           "zend.assertions"}));
    // Matches because the name contains the excluded opcache.jit.
    EXPECT_TRUE(NCACommonDirectives::ignoreDirective(QStringLiteral("opcache.jit_buffer_size")));
    EXPECT_TRUE(NCACommonDirectives::ignoreDirective(QStringLiteral("zend.assertions")));
    // A blank entry would match every name; it must not.
    EXPECT_FALSE(NCACommonDirectives::ignoreDirective(QStringLiteral("memory_limit")));

    // A later initialisation rebuilds the lists from the new configuration.
    NCACommonDirectives::initialize(configWith("memory_limit"));
    EXPECT_TRUE(NCACommonDirectives::ignoreDirective(QStringLiteral("memory_limit")));
    EXPECT_FALSE(NCACommonDirectives::ignoreDirective(QStringLiteral("opcache.jit_buffer_size")));
}

} // namespace
