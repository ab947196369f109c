#ifndef DAEMONBINARIES_H
#define DAEMONBINARIES_H

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The built daemon of `program` (taskd, eventd, apd, nca, and storeread,
/// the node agent's store reader), as the test's target names them
/// (TASKD_BINARY, EVENTD_BINARY, APD_BINARY, NCA_BINARY, STOREREAD_BINARY;
/// a target names only the programs it runs). Any other name, or one the
/// target does not name, fails the test and gives an empty path, which no
/// process starts from: a mistyped name must not quietly run another daemon.
inline QString daemonBinary(const char* program)
{
    const QByteArray name(program);
#ifdef TASKD_BINARY
    if (name == "taskd")
        return QStringLiteral(TASKD_BINARY);
#endif
#ifdef EVENTD_BINARY
    if (name == "eventd")
        return QStringLiteral(EVENTD_BINARY);
#endif
#ifdef APD_BINARY
    if (name == "apd")
        return QStringLiteral(APD_BINARY);
#endif
#ifdef NCA_BINARY
    if (name == "nca")
        return QStringLiteral(NCA_BINARY);
#endif
#ifdef STOREREAD_BINARY
    if (name == "storeread")
        return QStringLiteral(STOREREAD_BINARY);
#endif
    ADD_FAILURE() << "no built daemon is named \"" << name.constData() << "\" in this test";
    return QString();
}

#endif // DAEMONBINARIES_H
