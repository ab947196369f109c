#ifndef KCTNODEDATASCRIPTERROR_H
#define KCTNODEDATASCRIPTERROR_H

#include "KCTNodeData.h"

/// A script error: where it happened, the engine's error type and the message
/// (both texts borrowed from the dump).
class KCTNodeDataScriptError : public KCTNodeData
{
public:
    void toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const override;
    void toSqlite(const QSqlDatabase& db) const override;
    QString getTextPreview() const override;

    const char* _filename = nullptr;
    const char* _errorMessage = nullptr;
    qint32 _lineNumber = 0;
    qint32 _errorNo = 0;
};

#endif // KCTNODEDATASCRIPTERROR_H
