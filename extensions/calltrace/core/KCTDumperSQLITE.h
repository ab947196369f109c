#ifndef KCTDUMPERSQLITE_H
#define KCTDUMPERSQLITE_H

#include "KCTDumperBase.h"

#include <QtSql/QSqlDatabase>

class QSqlQuery;

/// Writes a call tree into an SQLite trace database: one CT_NODES row per
/// node, one CT_CALL_DATA_* row per payload, the function table and the
/// metadata, all in one transaction, with the indexes built at flush.
///
/// Every failure (the file cannot be opened, a statement or the commit fails)
/// throws KException; a database whose writer threw is incomplete and is for
/// the caller to remove. Each writer has a connection of its own, so writers
/// and readers of other databases in the same process do not disturb it.
class KCTDumperSQLITE : public KCTDumperBase
{
public:
    /// The schema: three pragmas and twelve CREATE TABLE statements.
    static const char* const CalltraceSQL;
    /// The indexes, built after the rows are in.
    static const char* const CalltraceIndexSQL;

    /// Opens (creates) the file, creates the tables and begins the
    /// transaction; throws KException when any of it fails.
    explicit KCTDumperSQLITE(const QString& path);
    /// Gives up the connection; without a flush nothing is committed.
    ~KCTDumperSQLITE() override;

    void dumpNode(const KCTNode* node, int depth) override;
    void dumpFunctionTable(const Map_t& functions) override;
    void dumpMetadata(const Metadata& metadata) override;
    /// Builds the indexes, commits and closes the file.
    void flush() override;

protected:
    /// Runs every non-empty piece of a ";"-separated script in order.
    void runScript(const char* script);

    QSqlDatabase _db;
    QSqlQuery* _nodeQuery = nullptr;

private:
    void release();

    QString _connectionName;
};

#endif // KCTDUMPERSQLITE_H
