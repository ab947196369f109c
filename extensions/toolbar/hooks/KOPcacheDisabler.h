#ifndef KOPCACHEDISABLER_H
#define KOPCACHEDISABLER_H

#include "kovo_types.h"

/// Switches the opcode cache off for its lifetime ("opcache.enable" set to
/// "0" with system rights) and puts the directive's previous value back.
/// Nothing changes when the directive has no current value.
class KOPcacheDisabler
{
public:
    KOPcacheDisabler();
    ~KOPcacheDisabler();
    KOPcacheDisabler(const KOPcacheDisabler&) = delete;
    KOPcacheDisabler& operator=(const KOPcacheDisabler&) = delete;

private:
    char* opcacheEnabled = nullptr;
    kovo_string* opcacheDirective = nullptr;
};

#endif // KOPCACHEDISABLER_H
