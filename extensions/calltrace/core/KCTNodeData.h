#ifndef KCTNODEDATA_H
#define KCTNODEDATA_H

#include <QtCore/QString>

class QSqlDatabase;
class QTextStream;

/// What is particular to one kind of call-tree node: the payload a node owns.
/// Ids come from one process-wide sequence shared by every payload kind, so a
/// payload id is unique across all payload tables of a trace database.
class KCTNodeData
{
public:
    KCTNodeData();
    virtual ~KCTNodeData();
    KCTNodeData(const KCTNodeData&) = delete;
    KCTNodeData& operator=(const KCTNodeData&) = delete;

    /// Writes the stored payload `id` as its part of a node line; nothing
    /// when there is no such row.
    virtual void toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const = 0;
    /// Writes the payload's row; throws KException when it is not written.
    virtual void toSqlite(const QSqlDatabase& db) const = 0;
    /// One-line summary for the node's TEXT_PREVIEW.
    virtual QString getTextPreview() const;

    qint64 _id;
};

#endif // KCTNODEDATA_H
