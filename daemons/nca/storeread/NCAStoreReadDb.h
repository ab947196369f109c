#ifndef NCASTOREREADDB_H
#define NCASTOREREADDB_H

#include "NCAStoreReadAnswer.h"

#include <string>
#include <vector>

/// The store reader's work on one database whose content another user writes
/// (NCAStoreReadRequests), with SQLite's defences for a file it does not
/// trust: defensive mode, an untrusted schema (no function a view or trigger
/// names runs unless SQLite deems it harmless), no memory-mapped reads, a busy
/// time-out, and a deadline on the whole request after which SQLite stops it.
/// A read in a store folder goes through KDbStoreVfs: nothing but the
/// folder's user's plain files is opened, no file is made. A write (the
/// traces' rows, the toolbar's trim) goes through SQLite's own files, as
/// that user; in a folder where that user may make no file, a rollback
/// journal is kept in memory.
namespace NCAStoreReadDb
{
struct Limits
{
    /// From the start of the request.
    int deadlineMs = 4000;
    /// How long a lock of the store's daemon is waited for, within the deadline.
    int busyMs = 3000;
};

/// Runs one request (its name first, then its words); an unknown request or
/// words of the wrong form fail it. `inStoreFolder`: a read goes through
/// KDbStoreVfs (installed by then); else the folder is not that user's, and
/// SQLite's own files serve.
NCAStoreReadAnswer::Answer run(const std::vector<std::string>& request, bool inStoreFolder,
                               const Limits& limits = Limits());
} // namespace NCAStoreReadDb

#endif // NCASTOREREADDB_H
