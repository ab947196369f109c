#ifndef FUZZINSTALLATION_H
#define FUZZINSTALLATION_H

// A fresh installation for the targets that run an extension in the request
// host: laid out in a temporary directory by the install step's own script
// (KOVO_SOURCE_DIR and KOVO_CMAKE_COMMAND come from the build), removed when
// the program ends (or with the target's own temporary folder at any other
// end, FuzzLeftovers.cpp). Its tmp directory is the process's (KOVO_TMPDIR), so
// the semaphores the extensions make are keyed there, and removed with it.

#include "FuzzLeftovers.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

class FuzzInstallation
{
public:
    FuzzInstallation()
    {
        QProcess cmake;
        cmake.start(QStringLiteral(KOVO_CMAKE_COMMAND),
                    {QStringLiteral("-DKOVO_SOURCE_DIR=" KOVO_SOURCE_DIR), QStringLiteral("-DKOVO_PREFIX=") + _dir.path(),
                     QStringLiteral("-P"), QStringLiteral(KOVO_SOURCE_DIR "/cmake/KovoInstallTree.cmake")});
        if (!_dir.isValid() || !cmake.waitForFinished(60000) || cmake.exitStatus() != QProcess::NormalExit
            || cmake.exitCode() != 0)
            qFatal("cannot lay out an installation: %s", cmake.readAllStandardError().constData());
        qputenv("KOVO_TMPDIR", QFile::encodeName(path(QStringLiteral("tmp"))));
    }

    // The semaphores first: their key files go with the folder.
    ~FuzzInstallation() { fuzzleftovers::removeSemaphoresKeyedIn(path(QStringLiteral("tmp"))); }
    FuzzInstallation(const FuzzInstallation&) = delete;
    FuzzInstallation& operator=(const FuzzInstallation&) = delete;

    QString root() const { return _dir.path(); }
    QString path(const QString& relative) const { return _dir.path() + QLatin1Char('/') + relative; }

    void write(const QString& relative, const QByteArray& content) const
    {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(file));
    }

private:
    QTemporaryDir _dir;
};

#endif // FUZZINSTALLATION_H
