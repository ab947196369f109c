#include "KovoLoaderDisabler.h"

#include "KovoDebuggerDisabler.h"

namespace {
const char* const Entry = "kovo_loader.during_oxlen_startup";
}

KovoLoaderDisabler::KovoLoaderDisabler()
{
    KovoDebuggerDisabler::setEntry(Entry, "1");
}

KovoLoaderDisabler::~KovoLoaderDisabler()
{
    KovoDebuggerDisabler::setEntry(Entry, "0");
}
