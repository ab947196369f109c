#include "KMIssue.h"

KMIssue::KMIssue() : _id(-1), _clusterIssueId(-1), _count(0), _status(EST_NONE)
{
}

KMIssue::KMIssue(const IssueId_t& id, const IssueId_t& clusterIssueId, const Repeats_t& count,
                 const ISSUE_STATUS_t& status)
    : _id(id), _clusterIssueId(clusterIssueId), _count(count), _status(status)
{
}
