#ifndef KMISSUESCONTAINER_H
#define KMISSUESCONTAINER_H

#include "KMIssue.h"

#include <QtCore/QByteArray>
#include <QtCore/QCache>

/// The issues seen recently, by aggregation key: a least-recently-used cache
/// of at most MAX_ISSUES entries that owns its KMIssue objects. A pointer
/// from find() is valid until the next insert, remove or clear. Not locked.
class KMIssuesContainer
{
public:
    static const int MAX_ISSUES = 5000;

    KMIssuesContainer();
    virtual ~KMIssuesContainer();

    /// Replaces an entry of the key, evicting the least recently used
    /// entries as needed; the new entry is the most recently used.
    void insert(const QByteArray& aggKey, const IssueId_t& issueId, const IssueId_t& clusterIssueId,
                const Repeats_t& count, const KMIssue::ISSUE_STATUS_t& status);
    /// The cached issue, made the most recently used; null on a miss.
    KMIssue* find(const QByteArray& aggKey);
    void remove(const QByteArray& aggKey);
    void clear();
    int size() const { return _cache.size(); }

private:
    KMIssuesContainer(const KMIssuesContainer&) = delete;
    KMIssuesContainer& operator=(const KMIssuesContainer&) = delete;

    QCache<QByteArray, KMIssue> _cache;
};

#endif // KMISSUESCONTAINER_H
