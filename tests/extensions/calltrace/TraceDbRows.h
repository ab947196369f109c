#ifndef TRACEDBROWS_H
#define TRACEDBROWS_H

#include <QtCore/QList>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

/// Reads a trace database back for checks, on a connection of its own that is
/// gone when the object is.
class TraceDbRows
{
public:
    explicit TraceDbRows(const QString& path) : _name(QStringLiteral("rows-%1").arg(++counter()))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        EXPECT_TRUE(db.open()) << path.toStdString();
    }
    ~TraceDbRows()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(_name);
    }

    /// Every row of the statement, each as its column values.
    QList<QVariantList> rows(const QString& sql) const
    {
        QList<QVariantList> result;
        QSqlQuery query(QSqlDatabase::database(_name, false));
        EXPECT_TRUE(query.exec(sql)) << sql.toStdString() << ": " << query.lastError().text().toStdString();
        while (query.next()) {
            QVariantList row;
            for (int i = 0; i < query.record().count(); ++i)
                row << (query.isNull(i) ? QVariant() : query.value(i)); // NULL compares as QVariant()
            result << row;
        }
        return result;
    }
    /// The single value of a one-row, one-column statement.
    QVariant value(const QString& sql) const
    {
        const QList<QVariantList> all = rows(sql);
        EXPECT_EQ(all.size(), 1) << sql.toStdString();
        return all.isEmpty() || all.first().isEmpty() ? QVariant() : all.first().first();
    }
    int count(const QString& table) const { return value(QStringLiteral("SELECT COUNT(*) FROM ") + table).toInt(); }

private:
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    QString _name;
};

#endif // TRACEDBROWS_H
