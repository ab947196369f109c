/*
 * Stores a task's reply as an NCA_REPLIES row, choosing the verb that the database understands and
 * leaving the numbering of the row to it.
 */
#include "NCAReply.h"

#include "KDbConnection.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

NCAReply::NCAReply() : _id(0), _taskSequence(0), _taskId(0), _nodeId(0) {}

NCAReply::~NCAReply() = default;

void NCAReply::update(KDbConnectionPtr connection)
{
    const QString head = connection->isSQlite() ? QStringLiteral("INSERT OR REPLACE ") : QStringLiteral("REPLACE ");
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("%1 INTO NCA_REPLIES (ID, NCA_TASKS_SEQUENCE, TASK_ID, NODE_ID, REPLY_BODY) VALUES "
                                 "(NULL, :NCA_TASKS_SEQUENCE, :TASK_ID, :NODE_ID, :REPLY_BODY)")
                      .arg(head));
    query.bindValue(QStringLiteral(":NCA_TASKS_SEQUENCE"), _taskSequence);
    query.bindValue(QStringLiteral(":TASK_ID"), _taskId);
    query.bindValue(QStringLiteral(":NODE_ID"), _nodeId);
    query.bindValue(QStringLiteral(":REPLY_BODY"), _body);
    query.execWithRetries(NCA_LOG, 10);
    // Whatever _id held before is not part of the statement, which passes NULL for ID; it is
    // overwritten here once the insert has run.
    _id = query.lastInsertId().toInt();
}
