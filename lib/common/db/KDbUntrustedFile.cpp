#include "KDbUntrustedFile.h"

#include <sqlite3.h>

namespace
{
int stopAtDeadline(void* data)
{
    auto* deadline = static_cast<KDbUntrustedFile::Deadline*>(data);
    if (std::chrono::steady_clock::now() < deadline->at)
        return 0;
    deadline->passed = true;
    return 1;
}
} // namespace

void KDbUntrustedFile::defend(sqlite3* db)
{
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_int64 noMapping = 0;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_MMAP_SIZE, &noMapping);
}

void KDbUntrustedFile::holdTo(sqlite3* db, Deadline* deadline)
{
    sqlite3_progress_handler(db, StepsBetweenLooks, &stopAtDeadline, deadline);
}
