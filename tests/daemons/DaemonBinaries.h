#ifndef DAEMONBINARIES_H
#define DAEMONBINARIES_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The built daemon of `program` (taskd, eventd, apd, nca), as the test's
/// target names them (TASKD_BINARY, EVENTD_BINARY, APD_BINARY, NCA_BINARY).
inline QString daemonBinary(const char* program)
{
    const QByteArray name(program);
    if (name == "taskd")
        return QStringLiteral(TASKD_BINARY);
    if (name == "eventd")
        return QStringLiteral(EVENTD_BINARY);
    if (name == "apd")
        return QStringLiteral(APD_BINARY);
    return QStringLiteral(NCA_BINARY);
}

#endif // DAEMONBINARIES_H
