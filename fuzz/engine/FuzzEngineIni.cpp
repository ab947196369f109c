// Ini text as the engine reads php.ini and scan-directory files, through the
// engine's own parser in each scanner mode, as a file (NUL bytes among its
// characters) and as a string: expressions, nesting, quotes, sections and
// line ends end in values or a syntax error, never in a crash.
#include "KovoStandins.h"
#include "kovo_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void ignore(kval*, kval*, kval*, int, void*) {}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovo_engine_startup();
    kovo_engine_register_core_ini();
    // Shut down before the interned strings' table goes with the statics.
    std::atexit(kovo_engine_shutdown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    char error[128];
    for (int mode : {KOVO_INI_SCANNER_NORMAL, KOVO_INI_SCANNER_RAW, KOVO_INI_SCANNER_TYPED}) {
        kovo_parse_ini_string(text.c_str(), 1, mode, ignore, nullptr);
        kovo_parse_ini_text(text.data(), text.size(), mode, ignore, nullptr, error, sizeof error);
    }
    KovoRecord::take();
    return 0;
}
