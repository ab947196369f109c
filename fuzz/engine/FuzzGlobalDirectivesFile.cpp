// The global directives file as every engine extension reads it: each line
// through the engine's parser in normal mode, a refused line said and passed
// over, the values checked against the compiled-in declarations and pushed
// into the table and PHP's configuration. Any text ends in a table and a list
// of faults, never in a crash.
#include "kovo_config.h"
#include "kovo_internal.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
QByteArray g_confDir;

// The file's folder, as php.ini names it; set again for each input, which
// may name another one.
void pointAtTheFolder()
{
    kval dir;
    KVAL_STR(&dir, kovo_string_init(g_confDir.constData(), size_t(g_confDir.size()), 1));
    kovo_hash_str_update(php_ini_get_configuration_hash(), "kovo.conf_dir", 13, &dir);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovo_engine_startup();
    kovo_engine_register_core_ini();
    g_confDir = QFile::encodeName(QDir::tempPath());
    // Shut down before the interned strings' table goes with the statics.
    std::atexit(kovo_engine_shutdown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QFile file(QDir::temp().filePath(QStringLiteral("KovoGlobalDirectives.ini")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        abort();
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    pointAtTheFolder();
    kovo_config_hash_init();
    kovo_config_check_global_directives(KDebug::DEVNULL);
    KovoRecord::take();
    return 0;
}
