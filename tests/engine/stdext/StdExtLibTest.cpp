// The extension support library's helpers in this process, on the engine
// layer: the formatter, request-variable parsing, paths and names, engine
// strings, the compatibility check over loaded extension records, the reload
// of the directives and the deployment information reloaded by its marker.

#include "KDeploymentInfo.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "kovo_config.h"
#include "kovo_format.h"
#include "kovo_global_declarations.h"
#include "kovo_internal.h"
#include "kovo_request.h"
#include "kovo_runtime.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <string.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <string>

namespace {

class StdExtLib : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
    }
    void TearDown() override
    {
        KovoRecord::take();
    }
};

std::string format(const char *fmt, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    int n = kovo_ext_vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    EXPECT_EQ(size_t(n), strlen(buffer));
    return buffer;
}

std::string variable(const char *text, const char *name, char separator)
{
    char *v = kovo_str_get_variable(text, name, int(strlen(name)), separator);
    if (!v) {
        return "<null>";
    }
    std::string r = v;
    efree(v);
    return r;
}

} // namespace

TEST_F(StdExtLib, FormatterConversions)
{
    EXPECT_EQ(format("%5s|", "ab"), "   ab|");
    EXPECT_EQ(format("%-5s|", "ab"), "ab   |");
    EXPECT_EQ(format("%.1s", "ab"), "a");
    EXPECT_EQ(format("%05d", -42), "-0042");
    EXPECT_EQ(format("%+d % d", 7, 7), "+7  7");
    EXPECT_EQ(format("%x %X %o %u", 255, 255, 8, 3000000000u), "ff FF 10 3000000000");
    EXPECT_EQ(format("%.4d|%ld|%hd", 7, -9000000000L, 70000), "0007|-9000000000|4464");
    EXPECT_EQ(format("%.3f", 2.05), "2.050");
    EXPECT_EQ(format("%f", -0.5), "-0.500000");
    EXPECT_EQ(format("%.12f", 1.0 / 3), "0.333333333");
    EXPECT_EQ(format("%.0f", 2.5), "3");
    EXPECT_EQ(format("%.2f", 9.999), "10.00");
    EXPECT_EQ(format("%Lf", 1.25L), "1.250000");
    EXPECT_EQ(format("%s", static_cast<const char *>(nullptr)), "<NULL>");
    EXPECT_EQ(format("%c%%%*d", 'x', 4, 5), "x%   5");
    EXPECT_EQ(format("[%e%g%E%G]", 1.5, 2.5, 3.5, 4.5), "[]");
    EXPECT_EQ(format("a%qb"), "ab");
    EXPECT_EQ(format("%p", reinterpret_cast<void *>(0xabc)), "abc");
    int placed = -1;
    EXPECT_EQ(format("abc%n", &placed), "abc");
    EXPECT_EQ(placed, 3);
}

TEST_F(StdExtLib, FormatterMeasuresWhatDoesNotFit)
{
    char small[6];
    memset(small, 'z', sizeof small);
    EXPECT_EQ(kovo_ext_snprintf(small, sizeof small, "%s-%d", "abcdef", 42), 9);
    EXPECT_STREQ(small, "abcde");
    EXPECT_EQ(kovo_ext_snprintf(nullptr, 0, "%s", "four"), 4);
    char untouched = 'u';
    EXPECT_EQ(kovo_ext_snprintf(&untouched, 0, "%s", "four"), 4);
    EXPECT_EQ(untouched, 'u');

    char *s = nullptr;
    EXPECT_EQ(kovo_alloc_printf(&s, "resource(%ld) of type (%s)", 5L, "stream"), 29);
    EXPECT_STREQ(s, "resource(5) of type (stream)");
    efree(s);
    s = estrdup("ab");
    EXPECT_EQ(kovo_realloc_printf(&s, "%d", 12), 5);
    EXPECT_STREQ(s, "ab12");
    efree(s);
    s = nullptr;
    EXPECT_EQ(kovo_realloc_printf(&s, "%s", "new"), 4);
    EXPECT_STREQ(s, "new");
    efree(s);
}

TEST_F(StdExtLib, VariablesInTexts)
{
    EXPECT_EQ(variable("a=%41+b&c=2", "a", '&'), "A b");
    EXPECT_EQ(variable("a=1;  b=2", "b", ';'), "2");
    EXPECT_EQ(variable("ab=1&a=2", "a", '&'), "2");
    EXPECT_EQ(variable("A=1", "a", '&'), "<null>");
    EXPECT_EQ(variable("x=&y=1", "x", '&'), "");
    EXPECT_EQ(variable("x&y=1", "x", '&'), "<null>");
    EXPECT_EQ(variable("k=a=b", "k", '&'), "a=b");
    EXPECT_EQ(variable("&&k=v&", "k", '&'), "v");
    EXPECT_EQ(variable(nullptr, "k", '&'), "<null>");
}

TEST_F(StdExtLib, FileBasenameAndEngineStrings)
{
    struct Case {
        const char *path;
        const char *suffix;
        const char *name;
    } cases[] = {
        {"/var/www/index.php", ".php", "index"}, {"/var/www/", nullptr, "www"}, {"/", nullptr, ""},
        {"index.php", ".php", "index"},          {".php", ".php", ".php"},      {"a/b//", nullptr, "b"},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        char *name = get_file_basename(&path[0], path.size(), c.suffix, c.suffix ? strlen(c.suffix) : 0);
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_EQ(path, c.path);
        efree(name);
    }

    kovo_string *three = kovo_string_init_three("ab", 2, "", 0, "cd", 2);
    EXPECT_STREQ(three->val, "abcd");
    EXPECT_TRUE(KSTR_IS_PERSISTENT(three));
    kovo_string *search = kovo_string_init("bc", 2, 0);
    kovo_string *with = kovo_string_init("XYZ", 3, 0);
    kovo_string *replaced = kovo_string_replace(three, search, with);
    EXPECT_STREQ(replaced->val, "aXYZd");
    kovo_string *missing = kovo_string_init("zz", 2, 0);
    kovo_string *unchanged = kovo_string_replace(three, missing, with);
    EXPECT_STREQ(unchanged->val, "abcd");
    kovo_string *appended = kovo_string_append(three, with);
    EXPECT_STREQ(appended->val, "abcdXYZ");
    EXPECT_STREQ(three->val, "abcd");
    EXPECT_TRUE(kovo_string_starts_with(three, "abc", 3));
    EXPECT_FALSE(kovo_string_starts_with(three, "abcde", 5));
    EXPECT_TRUE(kovo_string_starts_with(three, three->val, 99));
    for (kovo_string *s : {three, search, with, replaced, missing, unchanged, appended}) {
        kovo_string_release(s);
    }

    struct Bool {
        const char *text;
        int value;
    } bools[] = {{"1", 1}, {"On", 1}, {"YES", 1}, {"TRUE", 1}, {"2", 0}, {"enabled", 0}, {"", 0}, {nullptr, 0}};
    for (const Bool& b : bools) {
        EXPECT_EQ(kovo_directive_to_bool(b.text), b.value) << (b.text ? b.text : "null");
    }
}

namespace {

kovo_extension makeExtension(const char *name, const char *author, const kovo_extension_compat *compat)
{
    kovo_extension e;
    memset(&e, 0, sizeof e);
    e.name = const_cast<char *>(name);
    e.author = const_cast<char *>(author);
    e.startup = [](kovo_extension *) { return 0; };
    e.reserved8 = const_cast<kovo_extension_compat *>(compat);
    e.resource_number = -1;
    return e;
}

// Registers the records in order and checks the one at `self`.
std::string checkLoaded(std::vector<kovo_extension> records, size_t self)
{
    kovo_llist_clean(&kovo_extensions);
    std::vector<kovo_extension *> loaded;
    for (kovo_extension& r : records) {
        loaded.push_back(kovo_register_extension(&r, nullptr));
    }
    char *message = nullptr;
    int rc = kovo_check_compatibility(loaded[self], &message);
    std::string r = rc == 0 ? "ok" : std::string("refused: ") + (message ? message : "");
    if (message) {
        efree(message);
    }
    kovo_llist_clean(&kovo_extensions);
    return r;
}

} // namespace

TEST_F(StdExtLib, CompatibilityCheckOverLoadedExtensions)
{
    const kovo_extension_conflict none[] = {{CONFLICT_END_LIST, CONFLICT_VERSION_ANY, 0, nullptr}};
    const kovo_extension_conflict wantsToolbarFirst[] = {{CONFLICT_LOAD_BEFORE, CONFLICT_VERSION_ANY, 0, "Toolbar"},
                                                         {CONFLICT_END_LIST, CONFLICT_VERSION_ANY, 0, nullptr}};
    const kovo_extension_conflict oldLoader[] = {{CONFLICT_NOLOAD, CONFLICT_VERSION_BELOW, 6, "Loader"},
                                                 {CONFLICT_END_LIST, CONFLICT_VERSION_ANY, 0, nullptr}};
    const kovo_extension_compat monitor = {1, "Monitor", 3, wantsToolbarFirst};
    const kovo_extension_compat toolbar = {1, "Toolbar", 2, none};
    const kovo_extension_compat tracer = {1, "Tracer", 4, oldLoader};
    const kovo_extension_compat loader5 = {1, "Loader", 5, none};
    const kovo_extension_compat loader6 = {1, "Loader", 6, none};
    const char *maker = KOVO_EXTENSION_AUTHOR;

    // Monitor loaded first says the toolbar must come before it.
    EXPECT_EQ(checkLoaded({makeExtension("Kovo Monitor", maker, &monitor), makeExtension("Kovo Toolbar", maker, &toolbar)}, 1),
              "refused: Monitor must be loaded after Toolbar");
    EXPECT_EQ(checkLoaded({makeExtension("Kovo Toolbar", maker, &toolbar), makeExtension("Kovo Monitor", maker, &monitor)}, 1),
              "ok");
    EXPECT_EQ(checkLoaded({makeExtension("Kovo Loader", maker, &loader5), makeExtension("Kovo Tracer", maker, &tracer)}, 1),
              "refused: Tracer (API version 4) cannot be loaded together with Loader API version below 6 (current is 5) - "
              "obtain a newer version of Loader");
    EXPECT_EQ(checkLoaded({makeExtension("Kovo Loader", maker, &loader6), makeExtension("Kovo Tracer", maker, &tracer)}, 1),
              "ok");
    EXPECT_EQ(checkLoaded({makeExtension("Kovo Tracer", maker, &tracer), makeExtension("Kovo Tracer", maker, &tracer)}, 1),
              "refused: Extension \"Kovo Tracer\" cannot be loaded twice");
    // A disabled earlier entry takes no part.
    kovo_extension disabled = makeExtension("DISABLED Kovo Monitor", maker, &monitor);
    disabled.startup = nullptr;
    EXPECT_EQ(checkLoaded({disabled, makeExtension("Kovo Toolbar", maker, &toolbar)}, 1), "ok");
    EXPECT_EQ(checkLoaded({makeExtension("Kovo Toolbar", maker, nullptr)}, 0),
              "refused: Internal error:  No compatibility information found");
    EXPECT_EQ(checkLoaded({makeExtension("Kovo Toolbar", "Somebody Else Entirely", &toolbar)}, 0),
              "refused: Internal error:  No compatibility information found");
}

TEST_F(StdExtLib, ConflictVersionTexts)
{
    const kovo_extension_conflict exactOrAbove[] = {{CONFLICT_NOLOAD, CONFLICT_VERSION_EXACT_OR_ABOVE, 3, "B"},
                                                    {CONFLICT_END_LIST, CONFLICT_VERSION_ANY, 0, nullptr}};
    const kovo_extension_conflict exact[] = {{CONFLICT_LOAD_AFTER, CONFLICT_VERSION_EXACT, 3, "B"},
                                             {CONFLICT_END_LIST, CONFLICT_VERSION_ANY, 0, nullptr}};
    const kovo_extension_compat oldA = {1, "A", 1, exactOrAbove};
    const kovo_extension_compat newA = {1, "A", 1, exact};
    const kovo_extension_compat b = {1, "B", 3, nullptr};
    char *message = nullptr;
    ASSERT_EQ(kovo_check_conflict(&b, &oldA, &message), 1);
    EXPECT_STREQ(message, "A (API version 1) cannot be loaded together with B API version 3 or higher (current is 3) - "
                          "obtain a newer version of A");
    efree(message);
    ASSERT_EQ(kovo_check_conflict(&newA, &b, &message), 1);
    EXPECT_STREQ(message, "A (API version 1) must be loaded before B API version 3");
    efree(message);
    // The same entry in the earlier extension's list says the order is right.
    EXPECT_EQ(kovo_check_conflict(&b, &newA, &message), 0);
    EXPECT_EQ(kovo_check_conflict(&b, nullptr, &message), 0);
}

TEST_F(StdExtLib, ApiCompatibilityFile)
{
    QTemporaryDir dir;
    QString file = TestFiles::write(dir.filePath("API_compat.txt"),
                                    "monitor 7 5 9\n"
                                    "garbage line\n"
                                    "monitor 8 1 2\n"
                                    "tracer 7 1 2\n"
                                    "monitor 7 8 9\n");
    kval v;
    KVAL_STR(&v, kovo_string_init(file.toUtf8().constData(), size_t(file.toUtf8().size()), 1));
    kovo_hash_str_update(php_ini_get_configuration_hash(), "kovo.api_compatibility", 22, &v);
    // The last line of the facility and number decides.
    EXPECT_EQ(kovo_check_api_no("monitor", 320160303, 7), -1);
    EXPECT_EQ(kovo_check_api_no("monitor", 0, 8), -1);
    EXPECT_EQ(kovo_check_api_no("tracer", 0, 7), -1);
    TestFiles::write(file, "tracer 7 1 9\n");
    EXPECT_EQ(kovo_check_api_no("tracer", 0, 7), 0);
    EXPECT_EQ(kovo_check_api_no("nobody", 0, 7), -1);
    kovo_hash_str_del(php_ini_get_configuration_hash(), "kovo.api_compatibility", 22);
}

namespace {

struct ReloadSettings {
    kovo_long monitorEnable;
    kovo_long nodeId;
} g_reload;

KOVO_INI_BEGIN(reload_ini)
    KOVO_STD_INI_ENTRY("kovo_monitor.enable", "0", PHP_INI_ALL, OnUpdateLong, monitorEnable, ReloadSettings, g_reload)
    KOVO_STD_INI_ENTRY("kovo.node_id", "0", PHP_INI_ALL, OnUpdateLong, nodeId, ReloadSettings, g_reload)
KOVO_INI_END()

} // namespace

TEST_F(StdExtLib, ReloadTakesOnlyReloadableDirectivesAndPathsJoinTheDirectories)
{
    QTemporaryDir conf;
    QString global = conf.filePath("KovoGlobalDirectives.ini");
    TestFiles::write(global, "kovo_monitor.enable = 1\nkovo.node_id = 3\nkovo.log_dir = /var/log/kovo\n");
    kval v;
    KVAL_STR(&v, kovo_string_init(conf.path().toUtf8().constData(), size_t(conf.path().toUtf8().size()), 1));
    kovo_hash_str_update(php_ini_get_configuration_hash(), "kovo.conf_dir", 13, &v);
    const int module = 9001;
    ASSERT_EQ(kovo_register_ini_entries(reload_ini, module), KOVO_SUCCESS);
    ASSERT_EQ(kovo_config_hash_init(), 0);
    ASSERT_EQ(kovo_config_register_entries(), 0);
    EXPECT_EQ(g_reload.monitorEnable, 1);
    EXPECT_EQ(g_reload.nodeId, 3);

    TestFiles::write(global, "kovo_monitor.enable = 0\nkovo.node_id = 5\nkovo.log_dir = /var/log/kovo\n");
    EXPECT_EQ(kovo_config_reload(), 0);
    EXPECT_EQ(g_reload.monitorEnable, 0);
    EXPECT_EQ(g_reload.nodeId, 3);
    EXPECT_TRUE(kovo_config_reload_directive("kovo_monitor.enable"));
    EXPECT_FALSE(kovo_config_reload_directive("kovo.node_id"));

    char out[64];
    EXPECT_EQ(kovo_translate_path(out, sizeof out, "x.json", KOVO_DIR_CONF),
              int(conf.path().size() + 7)) << out;
    EXPECT_EQ(QString::fromUtf8(out), conf.filePath("x.json"));
    EXPECT_GT(kovo_translate_path(out, sizeof out, nullptr, KOVO_DIR_LOG), 0);
    EXPECT_STREQ(out, "/var/log/kovo/");
    EXPECT_GT(kovo_translate_path(out, sizeof out, "/abs/file", KOVO_DIR_DATA), 0);
    EXPECT_STREQ(out, "/abs/file");
    EXPECT_EQ(kovo_translate_path(out, sizeof out, "rel", KOVO_DIR_DATA), 0) << "no data directory";
    EXPECT_EQ(kovo_static_translate_path("rel", KOVO_DIR_DATA), nullptr);
    EXPECT_STREQ(kovo_static_translate_path("a.log", KOVO_DIR_LOG), "/var/log/kovo/a.log");
    char *joined = nullptr;
    EXPECT_EQ(kovo_alloc_translate_path(&joined, "a.log", KOVO_DIR_LOG), 19);
    EXPECT_STREQ(joined, "/var/log/kovo/a.log");
    free(joined);
    joined = nullptr;
    EXPECT_EQ(kovo_alloc_translate_path(&joined, "rel", KOVO_DIR_DATA), 0);
    EXPECT_EQ(joined, nullptr);

    kovo_config_replace_value("kovo.log_dir", 12, "/other", 6);
    EXPECT_STREQ(kovo_get_logs_dir(), "/other");
    kovo_config_replace_value("kovo.brand_new", 14, "x", 1);
    char *text = nullptr;
    EXPECT_EQ(kovo_cfg_get_string("kovo.brand_new", &text), 0);
    EXPECT_STREQ(text, "x");

    kovo_unregister_ini_entries(module);
    kovo_config_hash_shutdown();
    kovo_hash_str_del(php_ini_get_configuration_hash(), "kovo.conf_dir", 13);
}

TEST_F(StdExtLib, DeploymentInformationIsReadAgainWhenTheMarkerIsTouched)
{
    TestInstallation inst;
    ASSERT_TRUE(inst.isValid());
    const QString db = inst.path("var/db/deployment.db");
    auto exec = [&](const QString& sql) {
        QSqlDatabase c = QSqlDatabase::addDatabase("QSQLITE", "deployment-writer");
        c.setDatabaseName(db);
        ASSERT_TRUE(c.open());
        {
            QSqlQuery q(c);
            ASSERT_TRUE(q.exec(sql)) << sql.toStdString();
        }
        c.close();
        c = QSqlDatabase();
        QSqlDatabase::removeDatabase("deployment-writer");
    };
    for (const QString& s : QString::fromUtf8(TestFiles::read(inst.path("share/deployment_sqlite_create_database.sql")))
                                .split(';', Qt::SkipEmptyParts)) {
        if (!s.simplified().isEmpty()) {
            exec(s);
        }
    }
    exec("insert into deployment_apps_info values (1, '/shop', '/srv/shop', 'shop', '1', '')");
    KovoServerInfo info(inst.root(), "apache");
    KDeploymentInfo deployment(info, KDebug::STDERR, "reader");
    EXPECT_EQ(deployment.getAppInfoBySubUrl("http://h/shop/x").id, 1);
    EXPECT_FALSE(deployment.needsUpdate()) << "without a marker nothing is read again";

    exec("insert into deployment_apps_info values (2, '/shop/admin', '/srv/admin', 'admin', '1', '')");
    deployment.update();
    EXPECT_EQ(deployment.getAppInfoBySubUrl("http://h/shop/admin/x").id, 1);
    TestFiles::write(inst.path("tmp/deployment_update"), "");
    deployment.update();
    EXPECT_EQ(deployment.getAppInfoBySubUrl("http://h/shop/admin/x").id, 2);
    EXPECT_EQ(deployment.getAppInfoBySubPath("/srv/admin/index.php").id, 2);

    // A symbolic link into an application's directory resolves through its target.
    QTemporaryDir links;
    QString link = links.filePath("entry.php");
    ASSERT_EQ(symlink("/srv/admin/index.php", link.toUtf8().constData()), 0);
    EXPECT_EQ(deployment.getAppInfoBySubPath(link).id, 2);
    EXPECT_EQ(deployment.getAppInfoBySubPath("/srv/none/index.php").id, -1);
}

// The declarations compiled in from the installation's global descriptor
// hold the directives the node agent's own copy declares for the other
// components: the scan directory, Apache's service name, the route
// suggestion interval and the GUI's two directories.
TEST_F(StdExtLib, TheCompiledGlobalDeclarationsHoldTheSharedDirectories)
{
    const struct
    {
        const char *name;
        QVariant::Type type;
        const char *defaultEnd;
    } wanted[] = {
        {"kovo.ini_scandir", QVariant::String, "conf.d"},
        {"kovo.apache_service_name", QVariant::String, "Apache2.2-Kovo"},
        {"kovo.route_suggest_interval", QVariant::Double, "30"},
        {"kovo.ui.temp_dir", QVariant::String, "/gui/lighttpd/tmp"},
        {"kovo.ui.log_dir", QVariant::String, "/gui/lighttpd/logs"},
    };
    const QList<KParameterDescriptor> declarations = kovoGlobalDeclarations();
    for (const auto &w : wanted) {
        const auto found = std::find_if(declarations.begin(), declarations.end(),
                                        [&w](const KParameterDescriptor &d) { return d.name() == w.name; });
        ASSERT_NE(found, declarations.end()) << w.name;
        EXPECT_EQ(found->type(), w.type) << w.name;
        EXPECT_TRUE(found->defaultValue().endsWith(QLatin1String(w.defaultEnd))) << w.name << ": "
                                                                                 << found->defaultValue().toStdString();
    }
}
