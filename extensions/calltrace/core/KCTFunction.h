#ifndef KCTFUNCTION_H
#define KCTFUNCTION_H

#include <QtCore/QtGlobal>

class QSqlDatabase;
class QSqlQuery;
class QTextStream;

/// One entry of the function table: a distinct function of the traced
/// request with its call count and summed figures. The texts are borrowed
/// from the dump, which outlives the table.
class KCTFunction
{
public:
    /// An empty entry with the next function id of the process (from 1).
    KCTFunction();

    qint64 id() const { return _id; }
    void setName(const char* name) { _name = name; }
    const char* getName() const { return _name; }
    void setScope(const char* scope) { _scope = scope; }
    const char* getScope() const { return _scope; }
    void setFile(const char* file) { _file = file; }
    const char* getFile() const { return _file; }

    /// Binds the nine placeholders of the prepared function statement and
    /// runs it; throws KException when the row is not written.
    void toSqlite(QSqlQuery& query) const;
    /// Writes the stored function `id` in short form ("scope::name()") or in
    /// long form with its figures; nothing when there is no such row.
    static void toString(qint64 id, const QSqlDatabase& db, QTextStream& out, bool shortForm);
    /// "scope::name()", or "name()" without a scope; nothing without a name.
    void printName(QTextStream& out) const;

    qint64 _id;
    const char* _name = nullptr;
    const char* _scope = nullptr;
    const char* _file = nullptr;
    qint64 _count = 0;
    qint64 _argCount = 0;
    qint64 _line = 0;
    qint64 _incl = 0;
    qint64 _excl = 0;
    qint64 _depth = 0;
    qint64 _memory = 0;
};

#endif // KCTFUNCTION_H
