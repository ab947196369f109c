/*
 * Keeps the reply in a scope guard whose destructor sends it through the raw _task pointer, so the
 * task has to outlive the guard.
 */
#include "NCAGenericReplySender.h"

#include "KException.h"
#include "NCALog.h"
#include "NCATask.h"

NCAGenericReplySender::NCAGenericReplySender(NCATask* task, KDbConnectionPtr connection)
    : _task(task), _connection(connection), _code(-2)
{
}

NCAGenericReplySender::~NCAGenericReplySender()
{
    try {
        _task->sendResultReply(_connection, _code, _message);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to send the reply of task" << _task->_sequence << ":" << e.what();
    }
}
