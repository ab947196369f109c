#ifndef KMUIDBHANDLER_H
#define KMUIDBHANDLER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>

/// The issues module's queries over the monitor database. Stateless: every
/// operation opens a temporary connection of its own and binds every value it
/// is given as a parameter.
class KMUIDbHandler
{
public:
    typedef QByteArray AggKey_t;

    /// The aggregation key of the issue row with that id; empty when there is
    /// none or the lookup failed (logged).
    AggKey_t getIssueAggKey(qint32 issueId) const;
    /// The keys of the issue rows with those ids; empty when the lookup
    /// failed (logged) or matched nothing.
    QList<AggKey_t> getIssuesAggKeys(const QList<qint32>& issueIds) const;
};

#endif // KMUIDBHANDLER_H
