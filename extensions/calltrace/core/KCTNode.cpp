#include "KCTNode.h"

#include "KCTNodeDataFunctionCall.h"
#include "KCTNodeDataIncludeCall.h"
#include "KCTNodeDataSapiHeader.h"
#include "KCTNodeDataSapiWrite.h"
#include "KCTNodeDataScriptError.h"
#include "KCTNodeDataStartup.h"
#include "KCTNodeDataUserEvent.h"
#include "KCTSql.h"

#include <QtCore/QTextStream>
#include <QtSql/QSqlQuery>

#include <memory>

namespace
{
// Process-wide, never reset; a 32-bit counter.
qint32 nextNodeId = 0;
} // namespace

KCTNode::KCTNode(eNodeType type) : _type(type), _id(nextNodeId++) {}

KCTNode::~KCTNode()
{
    delete _nodeData;
}

KCTNodeData* KCTNode::newData(qint32 type)
{
    switch (type) {
    case kStartup:
        return new KCTNodeDataStartup;
    case kFunctionCall:
        return new KCTNodeDataFunctionCall;
    case kInclude:
        return new KCTNodeDataIncludeCall;
    case kSAPIWrite:
        return new KCTNodeDataSapiWrite;
    case kSAPIHeader:
    case kSAPISendHeaders:
        return new KCTNodeDataSapiHeader;
    case kScriptError:
        return new KCTNodeDataScriptError;
    case kMonitorEvent:
        return new KCTNodeDataUserEvent;
    default:
        return nullptr;
    }
}

QByteArray KCTNode::typeAsString(qint32 type)
{
    static const char* const names[] = {"Root",       "RINIT",       "RSHUTDOWN",         "Func",
                                        "Incl",       "SAPI write",  "SAPI flush",        "SAPI header",
                                        "SAPI send headers", "Script exit", "Script error", "CRASH",
                                        "Monitor event"};
    if (type < kRoot || type > kMonitorEvent)
        return QByteArrayLiteral("Unknown");
    return QByteArray(names[type]);
}

QString KCTNode::getTextPreview() const
{
    return _type == kScriptCrash ? QStringLiteral("Script Crash!") : QStringLiteral("");
}

void KCTNode::toSqlite(QSqlQuery& nodeQuery, const QSqlDatabase& db) const
{
    nodeQuery.bindValue(QStringLiteral(":ID"), _id);
    nodeQuery.bindValue(QStringLiteral(":PARENT_ID"), _parent ? _parent->_id : qint64(-1));
    nodeQuery.bindValue(QStringLiteral(":NODE_TYPE"), qint32(_type));
    nodeQuery.bindValue(QStringLiteral(":CALL_DATA_ID"), _nodeData ? _nodeData->_id : qint64(-1));
    nodeQuery.bindValue(QStringLiteral(":INCLUSIVE"), _inclusive);
    nodeQuery.bindValue(QStringLiteral(":EXCLUSIVE"), _exclusive);
    nodeQuery.bindValue(QStringLiteral(":MEMORY_USAGE"), _memory);
    nodeQuery.bindValue(QStringLiteral(":CHILDREN_COUNT"), _childrenCount);
    nodeQuery.bindValue(QStringLiteral(":TEXT_PREVIEW"), _nodeData ? _nodeData->getTextPreview() : getTextPreview());
    nodeQuery.bindValue(QStringLiteral(":FILE_NAME"), KCTSql::text(_filename));
    nodeQuery.bindValue(QStringLiteral(":LINE_NUMBER"), _lineNumber);
    KCTSql::exec(nodeQuery);
    if (_nodeData)
        _nodeData->toSqlite(db);
}

void KCTNode::toString(qint64 id, const QSqlDatabase& db, QTextStream& out, QList<qint64>& children)
{
    QSqlQuery query(db);
    qint64 rowId = id;
    if (KCTSql::selectById(query, QStringLiteral("SELECT * from CT_NODES WHERE ID=:ID LIMIT 1"), QStringLiteral(":ID"),
                           id)) {
        // Columns: ID, PARENT_ID, NODE_TYPE, CALL_DATA_ID, INCLUSIVE, EXCLUSIVE,
        // MEMORY_USAGE, CHILDREN_COUNT, TEXT_PREVIEW, FILE_NAME, LINE_NUMBER.
        rowId = query.value(0).toLongLong();
        const qint32 type = query.value(2).toInt();
        out << typeAsString(type) << ", Inc:" << query.value(4).toLongLong() << ", Exc: " << query.value(5).toLongLong();
        if (const std::unique_ptr<KCTNodeData> data{newData(type)}) {
            out << ", data: ";
            data->toString(query.value(3).toLongLong(), db, out);
        }
    }
    QSqlQuery childQuery(db);
    KCTSql::prepare(childQuery, QStringLiteral("SELECT ID from CT_NODES WHERE PARENT_ID=:PARENT_ID"));
    childQuery.bindValue(QStringLiteral(":PARENT_ID"), rowId);
    KCTSql::exec(childQuery);
    while (childQuery.next())
        children.append(childQuery.value(0).toLongLong());
}
