#ifndef NCAGENERICREPLYSENDER_H
#define NCAGENERICREPLYSENDER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class NCATask;

/// Answers the GUI for a task however its handler ends, with the code and
/// message the handler set on the guard: -2 and an empty message when it
/// set none (it failed before it could).
class NCAGenericReplySender
{
public:
    NCAGenericReplySender(NCATask* task, KDbConnectionPtr connection);
    /// A failed write is logged and dropped, so that a handler's own
    /// exception reaches the dispatcher.
    ~NCAGenericReplySender();

    void set(int code, const QString& message)
    {
        _code = code;
        _message = message;
    }

    NCATask* _task;
    KDbConnectionPtr _connection;
    int _code;
    QString _message;

private:
    NCAGenericReplySender(const NCAGenericReplySender&) = delete;
    NCAGenericReplySender& operator=(const NCAGenericReplySender&) = delete;
};

#endif // NCAGENERICREPLYSENDER_H
