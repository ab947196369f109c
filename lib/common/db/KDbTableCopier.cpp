/*
 * Replaces the contents of one SQLite table with rows read from the MySQL table of the same name.
 * The column lists of both sides are read first and matched by name, so that a mismatch throws
 * before the target changes. The delete and the inserts then run under one transaction on the
 * target, committed after the last row. On the way each value is adapted to the column it lands
 * in, using the coarse types that the declared type names map to. The opposite direction throws.
 */
#include "KDbTableCopier.h"

#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QVariant>
#include <QtSql/QSqlError>

namespace
{
// Handed to each execWithRetries call here, so the limit holds per statement, and for each row's
// insert anew.
const int RETRIES = 10;

QString failure(const char* what, const QSqlQuery& query)
{
    return QStringLiteral("%1. %2. %3").arg(QLatin1String(what), query.lastQuery(), query.lastError().text());
}
} // namespace

KDbTableCopier::KDbTableCopier(KDebug::StreamId log) : _log(log)
{
}

// The source alone picks the direction; the target's kind is not checked here.
void KDbTableCopier::copy(KDbConnectionPtr source, KDbConnectionPtr target, const QString& table,
                          const QString& whereClause)
{
    if (source->isSQlite())
        copySQliteToMysql(source, target, table, whereClause);
    else
        copyMysqlToSqlite(source, target, table, whereClause);
}

void KDbTableCopier::copySQliteToMysql(KDbConnectionPtr, KDbConnectionPtr, const QString&, const QString&)
{
    throw KException(QStringLiteral("KDbTableCopier::copySQliteToMysql not implemented yet"));
}

// Matches by substring, ignoring case, and the first rule that fits wins: "varchar(20)" gives
// String and "tinyint(1)" gives Int through "int". A name that fits no rule, such as "double", is
// logged as an error and treated as String, so the copy goes on.
int KDbTableCopier::qtTypeFromType(const QString& type, const char* unknownMessage) const
{
    static const struct
    {
        const char* part;
        QVariant::Type type;
    } rules[] = {
        {"char", QVariant::String}, {"text", QVariant::String},  {"int", QVariant::Int},
        {"blob", QVariant::ByteArray}, {"bit", QVariant::Int}, {"timestamp", QVariant::DateTime},
    };
    for (const auto& rule : rules)
        if (type.contains(QLatin1String(rule.part), Qt::CaseInsensitive))
            return rule.type;
    KDebug::create(_log, KDebug::KERROR) << unknownMessage << type;
    return QVariant::String;
}

int KDbTableCopier::qtTypeFromMysqlType(const QString& type) const
{
    return qtTypeFromType(type, "KDbTableCopier: Unknown mysql field type:");
}

int KDbTableCopier::qtTypeFromSqliteType(const QString& type) const
{
    return qtTypeFromType(type, "KDbTableCopier: Unknown sqlite field type:");
}

QList<KDbTableCopier::ColumnInfo> KDbTableCopier::getMysqlColumnsInfo(KDbConnectionPtr conn, const QString& table)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    // The table name is put into the text as it stands, since an identifier cannot be a bound
    // value; callers must pass a name that is valid SQL. The same holds for the other statements
    // built here.
    query.prepare(QStringLiteral("SHOW COLUMNS FROM %1").arg(table));
    if (!query.execWithRetries(_log, RETRIES))
        throw KException(failure("Unable to read table info", query));
    QList<ColumnInfo> columns;
    while (query.next()) {
        ColumnInfo column;
        // SHOW COLUMNS gives no position, so the row count so far serves as one, starting at 0.
        column.index = columns.size();
        column.name = query.value(0).toString();
        column.declaredType = query.value(1).toString();
        column.type = qtTypeFromMysqlType(column.declaredType);
        column.notNull = query.value(2).toString() != QLatin1String("YES");
        columns.append(column);
    }
    return columns;
}

QList<KDbTableCopier::ColumnInfo> KDbTableCopier::getSqliteColumnsInfo(KDbConnectionPtr conn, const QString& table)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("pragma table_info(\"%1\")").arg(table));
    if (!query.execWithRetries(_log, RETRIES))
        throw KException(failure("Unable to read table info", query));
    QList<ColumnInfo> columns;
    while (query.next()) {
        ColumnInfo column;
        column.index = query.value(0).toInt();
        column.name = query.value(1).toString();
        column.declaredType = query.value(2).toString();
        column.type = qtTypeFromSqliteType(column.declaredType);
        column.notNull = query.value(3).toInt() == 1;
        columns.append(column);
    }
    return columns;
}

void KDbTableCopier::logColumns(const char* title, const QList<ColumnInfo>& columns) const
{
    KDebug::create(_log, KDebug::KDBG3) << title;
    for (const ColumnInfo& c : columns)
        KDebug::create(_log, KDebug::KDBG3)
            << "\t"
            << QStringLiteral("%1 %2 %3 %4")
                   .arg(QString::number(c.index), c.name, QString::number(c.type), QString::number(c.notNull ? 1 : 0));
}

// Throws KException on a missing target column or a failed statement; the commit at the end is
// then not reached. The whereClause is appended to the select as raw SQL, so it must carry its own
// WHERE keyword, and may be empty.
void KDbTableCopier::copyMysqlToSqlite(KDbConnectionPtr source, KDbConnectionPtr target, const QString& table,
                                       const QString& whereClause)
{
    KDebug::create(_log, KDebug::KDBG2) << "Copying table" << table << "from mysql to sqlite";

    const QList<ColumnInfo> sourceColumns = getMysqlColumnsInfo(source, table);
    const QList<ColumnInfo> targetColumns = getSqliteColumnsInfo(target, table);
    logColumns("Source columns:", sourceColumns);
    logColumns("Target columns:", targetColumns);

    // Each value is repaired for the target column it lands in, which is the
    // one of the same name; a source column the target lacks ends the copy
    // before anything is changed.
    QHash<QString, ColumnInfo> targetByName;
    // Lower-case keys make the match ignore case, so a source column "Id" lands in a target column
    // "ID".
    for (const ColumnInfo& c : targetColumns)
        targetByName.insert(c.name.toLower(), c);
    // Runs parallel to sourceColumns: landing.at(i) is the target of source column i, whatever the
    // column order in the target. Target columns the source lacks are not looked for, and the
    // insert leaves them out.
    QList<ColumnInfo> landing;
    for (const ColumnInfo& c : sourceColumns) {
        if (!targetByName.contains(c.name.toLower()))
            throw KException(QStringLiteral("Unable to copy table %1: the target has no column %2").arg(table, c.name));
        landing.append(targetByName.value(c.name.toLower()));
    }

    QStringList names;
    QStringList placeholders;
    for (const ColumnInfo& c : sourceColumns) {
        names.append(c.name);
        // Placeholders carry the source names, and the binding below must build them in the same
        // way.
        placeholders.append(QLatin1Char(':') + c.name);
    }
    const QString insertStatement = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                        .arg(table, names.join(QLatin1String(", ")),
                                             placeholders.join(QLatin1String(", ")));

    // Opened before the delete so that emptying the table and refilling it are committed together.
    KDbTransaction transaction(target.Get());
    {
        KSafeSqlQuery cleanup(target->getDatabase(), true);
        // Empties the whole table, even when whereClause selects only some of the source rows.
        cleanup.prepare(QStringLiteral("delete from %1").arg(table));
        if (!cleanup.execWithRetries(_log, RETRIES))
            throw KException(failure("Unable to cleanup table data", cleanup));
    }

    KSafeSqlQuery select(source->getDatabase(), true);
    // The values are read by position below, which relies on "select *" returning columns in the
    // order SHOW COLUMNS listed them.
    select.prepare(QStringLiteral("select * from %1 %2").arg(table, whereClause));
    if (!select.execWithRetries(_log, RETRIES))
        throw KException(failure("Unable to read table data", select));

    // One statement serves every row; only the bound values change.
    KSafeSqlQuery insert(target->getDatabase(), true);
    insert.prepare(insertStatement);
    int rows = 0;
    while (select.next()) {
        QVariantList values;
        for (int i = 0; i < sourceColumns.size(); ++i) {
            const ColumnInfo& from = sourceColumns.at(i);
            const ColumnInfo& to = landing.at(i);
            QVariant v = select.value(i);
            // A NOT NULL text column would reject a NULL, so a null value is replaced by a string
            // that is empty but not null. Nullable text columns keep their NULL.
            if (to.type == QVariant::String && to.notNull) {
                if (v.toString().isEmpty()) {
                    KDebug::create(_log, KDebug::KDBG3)
                        << "Will convert empty value of" << to.name << "to an empty string";
                    v = QVariant(QString(QLatin1String("")));
                }
            } else if (to.type == QVariant::Int && from.type == QVariant::DateTime) {
                // A timestamp landing in an integer column becomes seconds since the epoch:
                // 1970-01-02 00:00 UTC gives 86400. A null or invalid time becomes 4294967295, the
                // largest 32-bit unsigned value, so a NULL timestamp does not stay NULL here.
                const QDateTime when = v.toDateTime();
                v = QVariant(when.isValid() ? uint(when.toSecsSinceEpoch()) : uint(4294967295u));
            } else if (to.type == QVariant::Int && !v.isNull() &&
                       from.declaredType.startsWith(QLatin1String("bit"), Qt::CaseInsensitive)) {
                // The driver hands a BIT value over as its raw big-endian bytes;
                // an integer column must get the number.
                const QByteArray bits =
                    v.type() == QVariant::String ? v.toString().toLatin1() : v.toByteArray();
                // Each byte shifts the earlier ones up by eight bits: the bytes 0x01 0x02 give 1 *
                // 256 + 2 = 258. The cast to quint8 keeps a byte such as 0xFF at 255 where char is
                // signed. Eight bytes, MySQL's widest BIT, just fill the 64 bits.
                quint64 number = 0;
                for (char byte : bits)
                    number = (number << 8) | quint8(byte);
                v = QVariant(number);
            }
            values.append(v);
        }

        // Every placeholder is bound anew for each row, so no value of the previous row carries
        // over.
        for (int i = 0; i < sourceColumns.size(); ++i)
            insert.bindValue(QLatin1Char(':') + sourceColumns.at(i).name, values.at(i), QSql::In);
        if (!insert.execWithRetries(_log, RETRIES))
            throw KException(failure("Unable to write table data", insert));
        ++rows;
    }
    // Must stay after the loop: a row that fails throws before this point.
    transaction.commit();

    KDebug::create(_log, KDebug::KDBG2) << "Copied" << rows << "rows";
}
