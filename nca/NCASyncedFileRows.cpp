#include "NCASyncedFileRows.h"

#include "KDbConnection.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

#include <QtCore/QVariant>

QStringList NCASyncedFileRows::load(KDbConnectionPtr connection, const QString& name)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("select CONTENT from NCA_FILES where NAME=:NAME ORDER BY LINE_NUMBER"));
    query.bindValue(QStringLiteral(":NAME"), name);
    query.execWithRetries(NCA_LOG, 10);
    QStringList lines;
    while (query.next())
        lines << query.value(0).toString();
    return lines;
}

void NCASyncedFileRows::store(KDbConnectionPtr connection, const QString& name, const QStringList& lines)
{
    KSafeSqlQuery remove(connection->getDatabase(), true);
    remove.prepare(QStringLiteral("delete from NCA_FILES where NAME=:NAME"));
    remove.bindValue(QStringLiteral(":NAME"), name);
    remove.execWithRetries(NCA_LOG, 10);
    if (lines.isEmpty())
        return;
    KSafeSqlQuery insert(connection->getDatabase(), true);
    insert.prepare(QStringLiteral("replace into NCA_FILES (ID, NAME, LINE_NUMBER, CONTENT) VALUES (NULL, :NAME, "
                                  ":LINE_NUMBER, :CONTENT)"));
    for (int i = 0; i < lines.size(); ++i) {
        insert.bindValue(QStringLiteral(":NAME"), name);
        insert.bindValue(QStringLiteral(":LINE_NUMBER"), i);
        insert.bindValue(QStringLiteral(":CONTENT"), lines.at(i));
        insert.execWithRetries(NCA_LOG, 10);
    }
}

QStringList NCASyncedFileRows::split(const QString& content)
{
    QStringList lines;
    for (const QString& line : content.split(QLatin1Char('\n')))
        lines << line.trimmed();
    return lines;
}

QString NCASyncedFileRows::join(const QStringList& lines)
{
    return lines.join(QLatin1Char('\n'));
}
