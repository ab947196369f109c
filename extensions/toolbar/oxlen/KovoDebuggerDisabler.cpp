#include "KovoDebuggerDisabler.h"

#include "kovo_engine.h"

#include <string.h>

namespace {
const char* const Entry = "kovo_debugger.during_oxlen_startup";
}

KovoDebuggerDisabler::KovoDebuggerDisabler()
{
    setEntry(Entry, "1");
}

KovoDebuggerDisabler::~KovoDebuggerDisabler()
{
    setEntry(Entry, "0");
}

void KovoDebuggerDisabler::setEntry(const char* name, const char* value)
{
    kovo_string* key = kovo_string_init(name, strlen(name), 0);
    kovo_alter_ini_entry_chars(key, value, strlen(value), PHP_INI_SYSTEM, PHP_INI_STAGE_RUNTIME);
    kovo_string_release(key);
}
