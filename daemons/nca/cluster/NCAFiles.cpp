/*
 * Stores a text as numbered rows and rebuilds it: setContent() splits, update() writes, load()
 * reads back and getContentString() joins.
 */
#include "NCAFiles.h"

#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

NCAFiles::~NCAFiles() = default;

void NCAFiles::update(KDbConnectionPtr connection)
{
    KDbTransaction transaction(connection.Get());
    // The old rows go first, since a shorter text would otherwise leave the higher line numbers
    // behind. With no lines, only the delete takes place.
    KSafeSqlQuery remove(connection->getDatabase(), true);
    remove.prepare(QStringLiteral("delete from NCA_FILES where NAME=:NAME"));
    remove.bindValue(QStringLiteral(":NAME"), _name);
    remove.execWithRetries(NCA_LOG, 10);

    // Prepared once and bound again for each line; numbering starts at 0.
    KSafeSqlQuery insert(connection->getDatabase(), true);
    insert.prepare(QStringLiteral("replace into NCA_FILES (ID, NAME, LINE_NUMBER, CONTENT) VALUES "
                                  "(NULL, :NAME, :LINE_NUMBER, :CONTENT)"));
    for (int i = 0; i < _lines.size(); ++i) {
        insert.bindValue(QStringLiteral(":NAME"), _name);
        insert.bindValue(QStringLiteral(":LINE_NUMBER"), i);
        // A null text would bind as NULL; an empty line is stored as ''.
        insert.bindValue(QStringLiteral(":CONTENT"), _lines.at(i).isNull() ? QString("") : _lines.at(i));
        insert.execWithRetries(NCA_LOG, 10);
    }
    transaction.commitWithRetries(10);
}

void NCAFiles::load(KDbConnectionPtr connection)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("select CONTENT from NCA_FILES where NAME=:NAME ORDER BY LINE_NUMBER"));
    query.bindValue(QStringLiteral(":NAME"), _name);
    query.execWithRetries(NCA_LOG, 10);
    // Lines already in the record stay in front of the loaded ones.
    while (query.next())
        _lines.append(query.value(0).toString());
}

void NCAFiles::setContent(const QString& content)
{
    _lines.clear();
    // "a\n b \n" becomes "a", "b" and "", so the closing newline survives the join. Trimming also
    // drops a "\r", and an empty text gives one empty line.
    for (const QString& part : content.split(QLatin1Char('\n'), Qt::KeepEmptyParts))
        _lines.append(part.trimmed());
}

QString NCAFiles::getContentString() const
{
    return _lines.join(QLatin1Char('\n'));
}
