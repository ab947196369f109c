#ifndef FUZZINSTALLATION_H
#define FUZZINSTALLATION_H

// A fresh installation for the targets that run an extension in the request
// host: laid out in a temporary directory by the install step's own script
// (KOVO_SOURCE_DIR and KOVO_CMAKE_COMMAND come from the build), removed when
// the program ends. Its tmp directory is the process's (KOVO_TMPDIR), so the
// semaphores the extensions make are keyed there, and removed at the end.

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/sem.h>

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

    ~FuzzInstallation()
    {
        // Every id file here names a semaphore this process made. Plain
        // system calls: Qt's own statics may be gone at this point.
        const std::string tmp = QFile::encodeName(path(QStringLiteral("tmp"))).toStdString();
        if (DIR* listing = ::opendir(tmp.c_str())) {
            static const std::string prefix = "ksemfile_", suffix = "_semid";
            while (const dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
                    || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                    continue;
                if (std::FILE* file = std::fopen((tmp + '/' + name).c_str(), "r")) {
                    int id = -1;
                    if (std::fscanf(file, "%d", &id) == 1 && id >= 0)
                        ::semctl(id, 0, IPC_RMID);
                    std::fclose(file);
                }
            }
            ::closedir(listing);
        }
    }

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
