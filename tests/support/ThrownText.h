#ifndef THROWNTEXT_H
#define THROWNTEXT_H

#include "KException.h"

#include <QtCore/QString>

#include <gtest/gtest.h>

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

// Library errors may carry "file:line " in front of their message: passes
// when the thrown text ends with the message.
inline ::testing::AssertionResult throwsEndingWith(const std::function<void()>& action, const QString& message)
{
    const QString what = thrownText(action);
    if (!what.isNull() && what.endsWith(message))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "thrown: "
                                         << (what.isNull() ? QStringLiteral("(nothing)") : what).toStdString()
                                         << "\nexpected to end with: " << message.toStdString();
}

#endif // THROWNTEXT_H
