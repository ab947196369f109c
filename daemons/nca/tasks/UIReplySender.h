#ifndef UIREPLYSENDER_H
#define UIREPLYSENDER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class NCATask;

/// Answers the GUI for a task however its handler ends: when the guard goes
/// it writes {"success": *code, "message": *message} as the task's reply,
/// reading the handler's own variables at that moment.
class UIReplySender
{
public:
    UIReplySender(NCATask* task, KDbConnectionPtr connection, int* code, QString* message);
    /// A failed write is logged and dropped, so that a handler's own
    /// exception reaches the dispatcher.
    ~UIReplySender();

private:
    UIReplySender(const UIReplySender&) = delete;
    UIReplySender& operator=(const UIReplySender&) = delete;

    NCATask* _task;
    KDbConnectionPtr _connection;
    int* _code;
    QString* _message;
};

#endif // UIREPLYSENDER_H
