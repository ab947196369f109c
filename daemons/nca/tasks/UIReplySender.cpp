/*
 * Sends a task's reply from a destructor, on normal return and exception alike; the code and
 * message variables must outlive the guard, so declare them before it.
 */
#include "UIReplySender.h"

#include "KException.h"
#include "NCALog.h"
#include "NCATask.h"

UIReplySender::UIReplySender(NCATask* task, KDbConnectionPtr connection, int* code, QString* message)
    : _task(task), _connection(connection), _code(code), _message(message)
{
}

UIReplySender::~UIReplySender()
{
    // An exception leaving a destructor during unwinding would end the process.
    try {
        _task->sendResultReply(_connection, *_code, *_message);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to send the reply of task" << _task->_sequence << ":" << e.what();
    }
}
