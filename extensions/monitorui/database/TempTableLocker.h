#ifndef TEMPTABLELOCKER_H
#define TEMPTABLELOCKER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

/// A temporary table for the life of a scope: created on the connection when
/// made, dropped on it when the scope ends. Failures of either step are
/// ignored: a table that was not made fails the statement that uses it.
class TempTableLocker
{
public:
    TempTableLocker(KDbConnectionPtr dbConn, const QString& tableName, const QString& creationQuery);
    ~TempTableLocker();

private:
    TempTableLocker(const TempTableLocker&) = delete;
    TempTableLocker& operator=(const TempTableLocker&) = delete;

    KDbConnectionPtr _dbConn;
    QString _tableName;
};

#endif // TEMPTABLELOCKER_H
