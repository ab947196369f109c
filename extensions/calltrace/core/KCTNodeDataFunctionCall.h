#ifndef KCTNODEDATAFUNCTIONCALL_H
#define KCTNODEDATAFUNCTIONCALL_H

#include "KCTNodeData.h"

class KCTFunction;
class QSqlQuery;

/// A function or method call: the function (borrowed from the function
/// table) and the rendered arguments, `$this`, return value and exception.
/// A text that was never given a value stays null and is stored as NULL.
class KCTNodeDataFunctionCall : public KCTNodeData
{
public:
    enum eFunctionFlags : qint64
    {
        kMethod = 1 ///< the function belongs to a class
    };

    void toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const override;
    void toSqlite(const QSqlDatabase& db) const override;
    QString getTextPreview() const override;

    bool isMethod() const { return (_flags & kMethod) != 0; }

    /// The row statement, prepared once on the given database and reused for
    /// every call row until freePrepareStatement (the writer's flush or end);
    /// a row for another database prepares it anew on that one.
    static void prepareStatement(const QSqlDatabase& db);
    static void freePrepareStatement();

    KCTFunction* _func = nullptr;
    qint64 _flags = 0;
    QString _returnValue;
    QString _exception;
    QString _this;
    QString _args;

private:
    static QSqlQuery* _q;
    static QString _qConnection;
};

#endif // KCTNODEDATAFUNCTIONCALL_H
