#ifndef MARIADBINI_H
#define MARIADBINI_H

#include "TestMariaDb.h"

#include <QtCore/QByteArray>

/// kovo_database.ini naming the private server's schema of this test, on
/// `port` of the same host when given (a relay's in front of the server).
inline QByteArray mariaDbIni(const TestMariaDb& maria, int port = 0)
{
    return QStringLiteral("kovo.database.type=MYSQL\nkovo.database.host_name=%1\nkovo.database.port=%2\n"
                          "kovo.database.name=%3\nkovo.database.user=%4\nkovo.database.password=%5\n")
        .arg(maria.host(), QString::number(port > 0 ? port : maria.port()), maria.database(), maria.user(),
             maria.password())
        .toUtf8();
}

#endif // MARIADBINI_H
