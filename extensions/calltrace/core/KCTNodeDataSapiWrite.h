#ifndef KCTNODEDATASAPIWRITE_H
#define KCTNODEDATASAPIWRITE_H

#include "KCTNodeData.h"

/// An output write: the written bytes (quoted and escaped) and where the
/// script wrote them.
class KCTNodeDataSapiWrite : public KCTNodeData
{
public:
    void toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const override;
    void toSqlite(const QSqlDatabase& db) const override;
    QString getTextPreview() const override;

    QString _str;
    const char* _filename = nullptr;
    qint32 _lineNumber = 0;
};

#endif // KCTNODEDATASAPIWRITE_H
