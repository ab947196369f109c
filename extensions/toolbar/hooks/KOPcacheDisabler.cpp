#include "KOPcacheDisabler.h"

#include "kovo_engine.h"

#include <cstring>

KOPcacheDisabler::KOPcacheDisabler()
{
    static const char name[] = "opcache.enable";
    opcacheDirective = kovo_string_init(name, sizeof(name) - 1, 1);
    const char* current = kovo_ini_string(name, sizeof(name) - 1, 0);
    if (current) {
        opcacheEnabled = estrdup(current);
        kovo_alter_ini_entry_chars(opcacheDirective, "0", 1, PHP_INI_SYSTEM, PHP_INI_STAGE_STARTUP);
    }
}

KOPcacheDisabler::~KOPcacheDisabler()
{
    if (opcacheEnabled) {
        kovo_alter_ini_entry_chars(opcacheDirective, opcacheEnabled, strlen(opcacheEnabled), PHP_INI_SYSTEM,
                                   PHP_INI_STAGE_DEACTIVATE);
        efree(opcacheEnabled);
    }
    kovo_string_release(opcacheDirective);
}
