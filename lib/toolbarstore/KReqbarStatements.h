#ifndef KREQBARSTATEMENTS_H
#define KREQBARSTATEMENTS_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariant>

struct sqlite3;
struct sqlite3_stmt;

/// The statements the toolbar store runs on its database connection, each
/// prepared on its first use and kept while the connection lasts: every
/// request's write runs the same dozen statements, and preparing one costs
/// more than running it. Values bind as the Qt SQLite driver binds them
/// (byte arrays as blobs, texts as text, null values as NULL).
class KReqbarStatements
{
public:
    KReqbarStatements() = default;
    ~KReqbarStatements();
    KReqbarStatements(const KReqbarStatements&) = delete;
    KReqbarStatements& operator=(const KReqbarStatements&) = delete;

    /// The connection the statements run on; another one than before drops
    /// the statements kept for the old one.
    void use(sqlite3* db);
    /// Finalizes the kept statements; to be called before their connection closes.
    void clear();

    /// Runs `sql` with `values` bound in order; true when it gave a row, whose
    /// first column lands in `first` when given. Throws `KException` ("Cannot
    /// write the toolbar's <what>: ...") when it fails.
    bool run(const QString& sql, const QVariantList& values, const char* what, qint64* first = nullptr);
    /// The first column of every row of `sql`, as bytes.
    QList<QByteArray> firstColumn(const QString& sql, const char* what);
    /// The row id of the last insert on the connection.
    qint64 lastInsertId() const;

private:
    sqlite3_stmt* statement(const QString& sql, const char* what);
    [[noreturn]] void fail(sqlite3_stmt* statement, const char* what) const;

    sqlite3* _db = nullptr;
    QHash<QString, sqlite3_stmt*> _statements;
};

#endif // KREQBARSTATEMENTS_H
