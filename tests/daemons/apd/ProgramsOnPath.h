/*
 * Each named program becomes a small shell script in the given directory, which then leads PATH
 * until the destructor puts the saved value back.
 */
#ifndef PROGRAMSONPATH_H
#define PROGRAMSONPATH_H

#include "TestFiles.h"

#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

/// Stand-ins for system programs, first on the search path while the object lives.
class ProgramsOnPath
{
public:
    ProgramsOnPath(const QString& dir, const QList<QPair<QString, QString>>& programs) : _path(qgetenv("PATH"))
    {
        for (const auto& program : programs) {
            const QString file = dir + QLatin1Char('/') + program.first;
            TestFiles::write(file, ("#!/bin/sh\n" + program.second + "\n").toUtf8());
            QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // The old value stays behind the new directory, so commands without a script here are
        // still found.
        qputenv("PATH", QFile::encodeName(dir) + ':' + _path);
    }
    ~ProgramsOnPath() { qputenv("PATH", _path); }

private:
    QByteArray _path;
};

#endif // PROGRAMSONPATH_H
