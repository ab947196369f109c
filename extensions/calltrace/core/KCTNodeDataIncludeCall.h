#ifndef KCTNODEDATAINCLUDECALL_H
#define KCTNODEDATAINCLUDECALL_H

#include "KCTNodeData.h"

/// An include: the included path (borrowed from the dump) and the rendered
/// exception, when the include threw.
class KCTNodeDataIncludeCall : public KCTNodeData
{
public:
    void toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const override;
    void toSqlite(const QSqlDatabase& db) const override;
    QString getTextPreview() const override;

    void setFilename(const char* value) { _filename = value; }
    const char* getFilename() const { return _filename; }

    const char* _filename = nullptr;
    QString _exception;
};

#endif // KCTNODEDATAINCLUDECALL_H
