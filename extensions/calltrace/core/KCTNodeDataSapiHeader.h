#ifndef KCTNODEDATASAPIHEADER_H
#define KCTNODEDATASAPIHEADER_H

#include "KCTNodeData.h"

/// A header set or the headers sent: the line as the tree builder composed it.
class KCTNodeDataSapiHeader : public KCTNodeData
{
public:
    void toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const override;
    void toSqlite(const QSqlDatabase& db) const override;
    QString getTextPreview() const override;

    QString _str;
};

#endif // KCTNODEDATASAPIHEADER_H
