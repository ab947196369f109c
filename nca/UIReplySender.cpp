#include "UIReplySender.h"

#include "KException.h"
#include "KJSONRoot.h"
#include "NCALog.h"
#include "NCATask.h"

UIReplySender::UIReplySender(NCATask* task, KDbConnectionPtr connection, int* code, QString* message)
    : _task(task), _connection(connection), _code(code), _message(message)
{
}

UIReplySender::~UIReplySender()
{
    try {
        KJSONRoot document(6);
        KJSONElement root = document.toElement();
        root.append(QStringLiteral("success"), *_code);
        root.append(QStringLiteral("message"), *_message);
        _task->sendReply(_connection, document);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to send the reply of task" << _task->_sequence << ":" << e.what();
    }
}
