#ifndef KTRACEELEMENT_H
#define KTRACEELEMENT_H

#include <QtCore/QString>

/// One step of a thread's event backtrace.
struct KTraceElement
{
    const char* function = nullptr;
    const char* file = nullptr;
    int line = 0;
    QString text;
};

#endif // KTRACEELEMENT_H
