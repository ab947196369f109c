#ifndef THROWNTEXT_H
#define THROWNTEXT_H

#include "KException.h"

#include <QtCore/QString>

#include <functional>

// The text of the KException that `action` throws, or a null string when it
// throws none. Tests compare it with the system's exact messages.
inline QString thrownText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const KException& e) {
        return QString::fromLatin1(e.what());
    }
    return QString();
}

#endif // THROWNTEXT_H
