/*
 * Sends a task's reply from the destructor, so it goes out however the scope is left, with the
 * code and message held at that moment; the task must still exist then.
 */
#include "NCAGenericReplySender.h"

#include "KException.h"
#include "KJSONRoot.h"
#include "NCALog.h"
#include "NCATask.h"

NCAGenericReplySender::NCAGenericReplySender(NCATask* task, KDbConnectionPtr connection)
    : _task(task), _connection(connection), _code(-2)
{
}

NCAGenericReplySender::~NCAGenericReplySender()
{
    try {
        KJSONRoot document(6);
        KJSONElement root = document.toElement();
        root.append(QStringLiteral("success"), _code);
        root.append(QStringLiteral("message"), _message);
        _task->sendReply(_connection, document);
    } catch (const KException& e) {
        // Logged and not rethrown, because an exception leaving a destructor would end the
        // process.
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to send the reply of task" << _task->_sequence << ":" << e.what();
    }
}
