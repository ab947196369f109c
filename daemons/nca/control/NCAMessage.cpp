/*
 * Stores, deletes and lists rows of NCA_MESSAGES. save() and listDaemonMessagesByNode() run their
 * statements through execOrThrow, which turns a failed run into one exception text, while the
 * three deleteByNode() overloads differ only in the filters they hand to doDelete(), which runs
 * one DELETE through KDbTransaction::run. No connection is kept: each method works on the one
 * passed in, and save() changes the object only by setting its row id.
 */
#include "NCAMessage.h"

#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

#include <QtCore/QVariantMap>
#include <QtSql/QSqlError>

namespace
{
const int kRetries = 10;

// Prepares, binds and runs a statement. A statement that cannot be prepared
// says so as the query layer does; one that fails to run becomes the message
// callers know, with the statement and the driver's text.
void execOrThrow(KSafeSqlQuery& query, const QString& statement, const QVariantMap& values)
{
    // Stays outside the try, so an exception from prepare() reaches the caller with its own text.
    query.prepare(statement);
    // Values are bound by name, so the map's sorted key order need not match the order of the
    // placeholders.
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        query.bindValue(it.key(), it.value());
    try {
        query.execWithRetries(NCA_LOG, kRetries);
    } catch (const KException&) {
        throw KException(
            QStringLiteral("Unable to execute query: %1. %2").arg(query.lastQuery(), query.lastError().text()));
    }
}
} // namespace

NCAMessage::NCAMessage() : _msgId(0), _nodeId(0), _context(0), _severity(0), _type(0) {}

NCAMessage::~NCAMessage() = default;

void NCAMessage::save(KDbConnectionPtr connection)
{
    const QString head = connection->isSQlite() ? QStringLiteral("INSERT OR REPLACE") : QStringLiteral("REPLACE");
    KSafeSqlQuery query(connection->getDatabase(), true);
    // The details column is never NULL: readers parse it as JSON or take it as empty.
    execOrThrow(query,
                QStringLiteral("%1 INTO NCA_MESSAGES (MSG_ID, NODE_ID, CONTEXT, MSG_KEY, MSG_SEVERITY, DETAILS, TYPE) "
                               "VALUES (NULL, :NODE_ID, :CONTEXT, :MSG_KEY, :MSG_SEVERITY, :DETAILS, :TYPE)")
                    .arg(head),
                {{QStringLiteral(":NODE_ID"), _nodeId},
                 {QStringLiteral(":CONTEXT"), _context},
                 {QStringLiteral(":MSG_KEY"), _key},
                 {QStringLiteral(":MSG_SEVERITY"), _severity},
                 {QStringLiteral(":DETAILS"), _details.isNull() ? QStringLiteral("") : _details},
                 {QStringLiteral(":TYPE"), _type}});
    // MSG_ID went in as NULL to let the database pick the id, so it has to be read back from this
    // same query. toInt() gives 0 if the driver reports no id.
    _msgId = query.lastInsertId().toInt();
    KLOG(NCA_LOG, KDebug::KDBG2) << "Inserted new message. MSG_ID=" << _msgId;
}

void NCAMessage::deleteByNode(KDbConnectionPtr connection, int nodeId)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "Deleting all messages related to Node ID" << nodeId;
    doDelete(connection, nodeId, nullptr, nullptr);
}

void NCAMessage::deleteByNode(KDbConnectionPtr connection, int nodeId, const QString& key)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "Deleting all messages related to Node ID" << nodeId << "with key" << key;
    doDelete(connection, nodeId, &key, nullptr);
}

void NCAMessage::deleteByNode(KDbConnectionPtr connection, int nodeId, const QString& key, int context)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "Deleting all messages related to Node ID" << nodeId << "with key" << key
                                 << "and context" << context;
    doDelete(connection, nodeId, &key, &context);
}

// A null key or context means no condition on that column: a key without a context ends the
// statement in "WHERE NODE_ID=:NODE_ID AND MSG_KEY=:MSG_KEY". The same pointer tests are repeated
// at the binds and must stay in step with these, so that each placeholder gets its value.
void NCAMessage::doDelete(KDbConnectionPtr connection, int nodeId, const QString* key, const int* context)
{
    QString statement = QStringLiteral("DELETE FROM NCA_MESSAGES WHERE NODE_ID=:NODE_ID");
    if (key)
        statement += QStringLiteral(" AND MSG_KEY=:MSG_KEY");
    if (context)
        statement += QStringLiteral(" AND CONTEXT=:CONTEXT");
    // Inside the caller's transaction a failure goes straight to the caller,
    // its transaction untouched.
    KDbTransaction::run(connection.Get(), 5, [&] {
        // Created inside the callable, so each call of it prepares and binds a query of its own.
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.prepare(statement);
        query.bindValue(QStringLiteral(":NODE_ID"), nodeId);
        if (key)
            query.bindValue(QStringLiteral(":MSG_KEY"), *key);
        if (context)
            query.bindValue(QStringLiteral(":CONTEXT"), *context);
        query.execWithRetries(NCA_LOG, kRetries);
    });
}

QHash<QString, NCAMessage::MessageType> NCAMessage::listDaemonMessagesByNode(KDbConnectionPtr connection, int nodeId)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    execOrThrow(query, QStringLiteral("SELECT MSG_KEY,TYPE FROM NCA_MESSAGES WHERE NODE_ID=:NODE_ID AND CONTEXT=:CONTEXT"),
                {{QStringLiteral(":NODE_ID"), nodeId}, {QStringLiteral(":CONTEXT"), 2}});
    QHash<QString, MessageType> result;
    // insert() replaces, so of several rows with one key the last one read wins, and the query
    // asks for no order. The type is cast unchecked: a number outside the enum is passed on as it
    // is.
    while (query.next())
        result.insert(query.value(0).toString(), MessageType(query.value(1).toInt()));
    return result;
}
