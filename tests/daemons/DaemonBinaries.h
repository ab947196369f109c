#ifndef DAEMONBINARIES_H
#define DAEMONBINARIES_H

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The built daemon of `program` (taskd, eventd, apd, nca), as the test's
/// target names them (TASKD_BINARY, EVENTD_BINARY, APD_BINARY, NCA_BINARY).
/// Any other name fails the test and gives an empty path, which no process
/// starts from: a mistyped name must not quietly run another daemon.
inline QString daemonBinary(const char* program)
{
    const QByteArray name(program);
    if (name == "taskd")
        return QStringLiteral(TASKD_BINARY);
    if (name == "eventd")
        return QStringLiteral(EVENTD_BINARY);
    if (name == "apd")
        return QStringLiteral(APD_BINARY);
    if (name == "nca")
        return QStringLiteral(NCA_BINARY);
    ADD_FAILURE() << "no built daemon is named \"" << name.constData() << "\"";
    return QString();
}

#endif // DAEMONBINARIES_H
