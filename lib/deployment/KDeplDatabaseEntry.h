#ifndef KDEPLDATABASEENTRY_H
#define KDEPLDATABASEENTRY_H

#include "KDbConnectionPtr.h"

#include <QtCore/QVariant>

class KSafeSqlQuery;

/// The base of the row classes of the deployment_* tables. An object holds
/// one row and, by value, the rows it refers to. Every operation takes the
/// caller's connection handle; a handle that holds no connection makes it
/// do nothing (unless a class says otherwise), an id of -1 means "not
/// stored yet". The classes catch nothing, hold no locks and open no
/// transactions: callers wrap related writes in one of their connection.
class KDeplDatabaseEntry
{
public:
    virtual ~KDeplDatabaseEntry() = default;
    virtual void load(KDbConnectionPtr conn) { (void)conn; }
    virtual void save(KDbConnectionPtr conn) = 0;
    /// Deletes the row, then removes each embedded row that nothing else
    /// names any more (guarded deletes, down to the package file).
    virtual void remove(KDbConnectionPtr conn) = 0;

    /// The value of the column of that name in the query's current row; of
    /// a joined row, the first column of that name in the select list.
    static QVariant column(KSafeSqlQuery& query, const char* name);

protected:
    KDeplDatabaseEntry() = default;
    KDeplDatabaseEntry(const KDeplDatabaseEntry&) = default;
    KDeplDatabaseEntry& operator=(const KDeplDatabaseEntry&) = default;
};

#endif // KDEPLDATABASEENTRY_H
