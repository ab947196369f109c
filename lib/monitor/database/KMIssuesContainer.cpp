#include "KMIssuesContainer.h"

KMIssuesContainer::KMIssuesContainer() : _cache(MAX_ISSUES)
{
}

KMIssuesContainer::~KMIssuesContainer()
{
    clear();
}

void KMIssuesContainer::insert(const QByteArray& aggKey, const IssueId_t& issueId, const IssueId_t& clusterIssueId,
                               const Repeats_t& count, const KMIssue::ISSUE_STATUS_t& status)
{
    _cache.insert(aggKey, new KMIssue(issueId, clusterIssueId, count, status), 1);
}

KMIssue* KMIssuesContainer::find(const QByteArray& aggKey)
{
    return _cache.object(aggKey);
}

void KMIssuesContainer::remove(const QByteArray& aggKey)
{
    _cache.remove(aggKey);
}

void KMIssuesContainer::clear()
{
    _cache.clear();
}
