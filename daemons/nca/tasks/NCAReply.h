#ifndef NCAREPLY_H
#define NCAREPLY_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>

/// A node's answer to a task, one row of NCA_REPLIES, found by whoever
/// queued the task through the task's sequence number.
class NCAReply
{
public:
    NCAReply();
    virtual ~NCAReply();

    /// Inserts the reply as a new row on the caller's connection (in its
    /// transaction, if any) and takes the generated id.
    void update(KDbConnectionPtr connection);

    int _id;
    int _taskSequence;
    int _taskId;
    int _nodeId;
    QByteArray _body;
};

#endif // NCAREPLY_H
