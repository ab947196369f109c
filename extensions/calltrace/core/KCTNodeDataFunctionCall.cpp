/*
 * Stores call payloads as rows and renders stored rows back as text. All instances share one
 * prepared statement in _q, tied by _qConnection to the connection it was prepared on; toSqlite
 * obtains it through prepareStatement, while toString works from the database row and ignores the
 * object's own members. freePrepareStatement has to run before that connection is removed, because
 * the statement still uses it.
 */
#include "KCTNodeDataFunctionCall.h"

#include "KCTFunction.h"
#include "KCTSql.h"

#include <QtCore/QTextStream>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

QSqlQuery* KCTNodeDataFunctionCall::_q = nullptr;
QString KCTNodeDataFunctionCall::_qConnection;

void KCTNodeDataFunctionCall::toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const
{
    QSqlQuery query(db);
    if (!KCTSql::selectById(query, QStringLiteral("SELECT * from CT_CALL_DATA_FUNCTION WHERE ID=:ID LIMIT 1"),
                            QStringLiteral(":ID"), id))
        return;
    // Columns: ID, FUNCTION_ID, FUNC_FLAGS, ARGS_STR, RETURN_VALUE_STR,
    // EXCEPTION_STR, THIS_OBJ_STR.
    KCTFunction::toString(query.value(1).toLongLong(), db, out, true);
    out << " Args [" << KCTSql::column(query, 3) << "], Ret [" << KCTSql::column(query, 4) << "]";
}

void KCTNodeDataFunctionCall::toSqlite(const QSqlDatabase& db) const
{
    prepareStatement(db);
    _q->bindValue(QStringLiteral(":ID"), _id);
    // A call without a function still gets its row, with FUNCTION_ID -1.
    _q->bindValue(QStringLiteral(":FUNCTION_ID"), _func ? _func->_id : qint64(-1));
    _q->bindValue(QStringLiteral(":FUNC_FLAGS"), _flags);
    _q->bindValue(QStringLiteral(":ARGS_STR"), _args);
    _q->bindValue(QStringLiteral(":RETURN_VALUE_STR"), _returnValue);
    _q->bindValue(QStringLiteral(":EXCEPTION_STR"), _exception);
    _q->bindValue(QStringLiteral(":THIS_OBJ_STR"), _this);
    KCTSql::exec(*_q);
}

QString KCTNodeDataFunctionCall::getTextPreview() const
{
    // Without a function this null string is returned as it is. Scope Foo and name bar give
    // "Foo::bar()".
    QString preview;
    if (!_func)
        return preview;
    if (_func->_scope)
        preview += QString::fromUtf8(_func->_scope) + QStringLiteral("::");
    if (_func->_name)
        preview += QString::fromUtf8(_func->_name) + QStringLiteral("()");
    // A function entry without name or scope still previews as text, not NULL.
    return preview.isNull() ? QStringLiteral("") : preview;
}

void KCTNodeDataFunctionCall::prepareStatement(const QSqlDatabase& db)
{
    // Two writers alive at once have two connections: a statement of the
    // other one would put this database's rows into the other file.
    if (_q && _qConnection == db.connectionName())
        return;
    freePrepareStatement();
    auto query = new QSqlQuery(db);
    try {
        KCTSql::prepare(*query, QStringLiteral("REPLACE INTO CT_CALL_DATA_FUNCTION (ID, FUNCTION_ID, FUNC_FLAGS, ARGS_STR, "
                                               "RETURN_VALUE_STR, EXCEPTION_STR, THIS_OBJ_STR) VALUES(:ID, :FUNCTION_ID, "
                                               ":FUNC_FLAGS, :ARGS_STR, :RETURN_VALUE_STR, :EXCEPTION_STR, :THIS_OBJ_STR)"));
    } catch (...) {
        // The new query is not yet in _q, so it must be freed here. _q stays null and the next row
        // tries to prepare again.
        delete query;
        throw;
    }
    _q = query;
    _qConnection = db.connectionName();
}

void KCTNodeDataFunctionCall::freePrepareStatement()
{
    if (!_q)
        return;
    _q->finish();
    delete _q;
    // The null makes a repeated call do nothing and makes the next row prepare anew.
    _q = nullptr;
}
