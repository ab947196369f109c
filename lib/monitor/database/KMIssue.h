#ifndef KMISSUE_H
#define KMISSUE_H

#include "KMonitorDefines.h"

/// What the event daemon remembers of one issue of this node: its row, the
/// cluster issue shared by all nodes, the repeats counted and the status.
class KMIssue
{
public:
    /// The status numbers stored in issues.status and sent by the issues module.
    enum ISSUE_STATUS_t : qint32
    {
        FIRST_EVENT_STATUS = 0,
        EST_NONE = 0,
        EST_CLOSED = 1,
        EST_NEW = 2,
        EST_REOPENED = 3,
        EST_IGNORED = 4,
        EST_DELETED = 5,
        LAST_EVENT_STATUS = 6,
        NUM_OF_EVENT_STATUSES = 5
    };

    KMIssue();
    KMIssue(const IssueId_t& id, const IssueId_t& clusterIssueId, const Repeats_t& count,
            const ISSUE_STATUS_t& status);

    IssueId_t getId() const { return _id; }
    void setId(IssueId_t id) { _id = id; }
    IssueId_t getClusterIssueId() const { return _clusterIssueId; }
    Repeats_t getCount() const { return _count; }
    void setCount(Repeats_t count) { _count = count; }
    ISSUE_STATUS_t getStatus() const { return _status; }
    void setStatus(ISSUE_STATUS_t status) { _status = status; }

private:
    IssueId_t _id;
    IssueId_t _clusterIssueId;
    Repeats_t _count;
    ISSUE_STATUS_t _status;
};

#endif // KMISSUE_H
