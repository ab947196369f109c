#ifndef KCTNODE_H
#define KCTNODE_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

class KCTNodeData;
class QSqlDatabase;
class QSqlQuery;
class QTextStream;

/// One node of a traced request's call tree. The tree is never whole in
/// memory: a node knows its parent and counts its children, and is handed to
/// the writer and destroyed once it is complete.
class KCTNode
{
public:
    enum eNodeType : qint32
    {
        kUnknown = -1,
        kRoot = 0,
        kStartup = 1,
        kShutdown = 2,
        kFunctionCall = 3,
        kInclude = 4,
        kSAPIWrite = 5,
        kSAPIFlush = 6,
        kSAPIHeader = 7,
        kSAPISendHeaders = 8,
        kScriptExit = 9,
        kScriptError = 10,
        kScriptCrash = 11,
        kMonitorEvent = 12
    };

    /// A node of the kind with the next node id of the process (from 0).
    explicit KCTNode(eNodeType type = kUnknown);
    ~KCTNode();
    KCTNode(const KCTNode&) = delete;
    KCTNode& operator=(const KCTNode&) = delete;

    void setFile(const char* file) { _filename = file; }
    void setLine(qint64 line) { _lineNumber = line; }
    KCTNodeData* data() const { return _nodeData; }

    /// The payload object for a kind, or none for kinds without payload; the
    /// caller owns it.
    static KCTNodeData* newData(qint32 type);
    static QByteArray typeAsString(qint32 type);
    QByteArray typeAsString() const { return typeAsString(_type); }
    /// The node's own summary when it has no payload.
    QString getTextPreview() const;

    /// Writes the node's row with the prepared node statement, then its
    /// payload's row; throws KException when a row is not written.
    void toSqlite(QSqlQuery& nodeQuery, const QSqlDatabase& db) const;
    /// Writes the line of the stored node `id` and appends the ids of its
    /// children to `children`.
    static void toString(qint64 id, const QSqlDatabase& db, QTextStream& out, QList<qint64>& children);

    KCTNode* _parent = nullptr;
    const unsigned char* _hdr = nullptr; ///< the opening record in the dump
    eNodeType _type;
    KCTNodeData* _nodeData = nullptr;
    qint64 _inclusive = 0;
    qint64 _exclusive = 0;
    qint64 _childrenTime = 0;
    qint64 _memory = 0;
    qint64 _id;
    qint64 _childrenCount = 0;
    qint64 _lineNumber = 0;
    const char* _filename = nullptr;
};

#endif // KCTNODE_H
