// The privacy lists loaded at the tracer's module start-up: found through the
// installation directory of the global directives and switched by
// kovo.enable_privacy.

#include "ForkedChild.h"
#include "TestInstallation.h"
#include "kovo_calltrace_blacklist_api.h"
#include "kovo_config.h"
#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Case
{
    const char* what;
    QByteArray privacy; // the kovo.enable_privacy line, or nothing
    bool writeLists;
    int expectedLoad; // 0, or any failure
    int expectedBlacklisted;
};

// Starts the engine's configuration from the installation's global directives
// file and loads the lists; prints what it found.
int loadIn(const TestInstallation& inst)
{
    kovo_engine_startup();
    kovo_engine_register_core_ini();
    const QByteArray confDir = inst.path(QStringLiteral("etc")).toUtf8();
    kval v;
    KVAL_STR(&v, kovo_string_init(confDir.constData(), size_t(confDir.size()), 1));
    kovo_hash_str_update(php_ini_get_configuration_hash(), "kovo.conf_dir", 13, &v);
    if (kovo_config_hash_init() != 0) {
        std::fprintf(stderr, "no global directives\n");
        return 2;
    }
    const int loaded = kovo_calltrace_init_blacklist();
    char* message = nullptr;
    kovo_calltrace_blacklist_errmsg(&message);
    std::printf("%d %d %s", loaded == 0 ? 0 : 1, kovo_calltrace_is_blacklist_function("login", "Auth"),
                message ? message : "(none)");
    std::free(message);
    return 0;
}

TEST(CalltraceInitBlacklist, ListsComeFromTheInstallationAndFollowThePrivacySwitch)
{
    const Case cases[] = {
        {"privacy on", "kovo.enable_privacy=1\n", true, 0, 1},
        {"privacy off", "kovo.enable_privacy=0\n", true, 0, 0},
        {"privacy unset", "", true, 0, 0},
        {"lists missing", "kovo.enable_privacy=1\n", false, 1, 0},
    };
    for (const Case& c : cases) {
        TestInstallation inst;
        ASSERT_TRUE(inst.isValid());
        // The installed switch and lists give way to the case's.
        const QString global = QStringLiteral("etc/KovoGlobalDirectives.ini");
        QList<QByteArray> lines = inst.readFile(global).split('\n');
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const QByteArray& line) { return line.startsWith("kovo.enable_privacy"); }),
                    lines.end());
        inst.writeFile(global, lines.join('\n') + "\n" + c.privacy);
        const QString functions = inst.path(QStringLiteral("etc/kovo_privacy_functions.txt"));
        const QString expressions = inst.path(QStringLiteral("etc/kovo_privacy_regex.txt"));
        QFile::remove(functions);
        QFile::remove(expressions);
        if (c.writeLists) {
            inst.writeFile(QStringLiteral("etc/kovo_privacy_functions.txt"), "Auth::login\n");
            inst.writeFile(QStringLiteral("etc/kovo_privacy_regex.txt"), "password=[^&]*\n");
        }
        const ForkedChild::Result result = ForkedChild::run([&] { return loadIn(inst); });
        ASSERT_EQ(result.exitCode, 0) << c.what << ": " << result.err.constData();
        const QList<QByteArray> words = result.out.split(' ');
        ASSERT_GE(words.size(), 3) << c.what << ": " << result.out.constData();
        EXPECT_EQ(words[0].toInt(), c.expectedLoad) << c.what << ": " << result.out.constData();
        EXPECT_EQ(words[1].toInt(), c.expectedBlacklisted) << c.what;
        if (c.expectedLoad != 0) {
            EXPECT_NE(words.mid(2).join(' '), "") << c.what << ": the failure has a message";
        }
    }
}

} // namespace
