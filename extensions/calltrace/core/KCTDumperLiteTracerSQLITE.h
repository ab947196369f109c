#ifndef KCTDUMPERLITETRACERSQLITE_H
#define KCTDUMPERLITETRACERSQLITE_H

#include "KCTDumperSQLITE.h"

#include <QtCore/QString>

/// Writes a light-tracer profile (a JSON file: one object per function with
/// its figures and the names of the functions it called, and the request's
/// data) as a trace database "<profile>.db": the function table, the
/// caller-to-callee pairs and the metadata, without tree nodes. Failures throw
/// KException, as the trace database writer's do.
class KCTDumperLiteTracerSQLITE : public KCTDumperSQLITE
{
public:
    /// Opens (creates) "<binaryFileName>.db" with the trace database schema.
    explicit KCTDumperLiteTracerSQLITE(const char* binaryFileName);
    ~KCTDumperLiteTracerSQLITE() override;

    /// The function and callee rows come from the profile file, not from
    /// `functionTable`; the request data of the profile fills the metadata.
    void dumpFunctionTable(const Map_t& functionTable) override;

    const QString& dbPath() const { return _dbpath; }

private:
    QString _dbpath;
    QString _binaryFile;
};

/// Converts the profile at `path` into "<path>.db", replacing an earlier one.
/// Returns that path (malloc'ed, the caller frees it), or null when the
/// conversion failed; the reason is logged on TRACE_LOG and no database is left
/// behind. Nothing is thrown.
extern "C" char* calltrace_dump_sqlite(const char* path);

#endif // KCTDUMPERLITETRACERSQLITE_H
