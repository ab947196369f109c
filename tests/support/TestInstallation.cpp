/*
 * Builds a throwaway installation by running the project's own CMake install script on a temporary
 * directory and then adding the built daemonfiles program. Tests then read and change files by
 * paths relative to that root, and can run further install scripts over the same tree. The
 * constructor throws when any step fails, so an object that exists has a complete tree. On
 * destruction the semaphores go first, while their key files are still there, and then the
 * directory.
 */
#include "TestInstallation.h"

#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <stdexcept>
#include <sys/stat.h>

QString TestInstallation::sourceDir()
{
    const QByteArray env = qgetenv("KOVO_SOURCE_DIR");
    return env.isEmpty() ? QStringLiteral(KOVO_SOURCE_DIR_DEFAULT) : QString::fromLocal8Bit(env);
}

// Looks for the marker in the text as written, before <install> is replaced. With install
// "/tmp/k", the line "  <install>/bin/x start" becomes "/tmp/k/bin/x start". The list is empty
// when no block holds the marker.
QStringList TestInstallation::readmeLines(const QString& marker, const QString& install)
{
    const QString readme = QString::fromUtf8(TestFiles::read(sourceDir() + QStringLiteral("/README.md")));
    // The first piece is the text before any shell block, so it is dropped.
    for (const QString& block : readme.split(QStringLiteral("```sh\n")).mid(1)) {
        const QString code = block.left(block.indexOf(QLatin1String("```")));
        if (!code.contains(marker))
            continue;
        QStringList lines;
        for (const QString& line : code.split(QLatin1Char('\n')))
            if (!line.trimmed().isEmpty())
                lines << QString(line).replace(QLatin1String("<install>"), install).trimmed();
        return lines;
    }
    return QStringList();
}

QString TestInstallation::daemonFilesProgram()
{
    const QByteArray env = qgetenv("KOVO_DAEMONFILES");
    return env.isEmpty() ? QStringLiteral(KOVO_DAEMONFILES_DEFAULT) : QString::fromLocal8Bit(env);
}

namespace
{
/// Whether every user may run the program at `path`: a plain file that
/// others may read and run, in folders that others may search.
bool everyoneMayRun(const QString& path)
{
    struct stat info;
    QByteArray native = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    // 0005 is read and execute for others: a mode of 0755 passes, 0750 does not.
    if (::stat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0005) != 0005)
        return false;
    // Climbs one folder at a time: for /a/b/c it checks /a/b, then /a, and stops before the root
    // folder.
    for (int slash = native.lastIndexOf('/'); slash > 0; slash = native.lastIndexOf('/')) {
        native.truncate(slash);
        if (::stat(native.constData(), &info) != 0 || (info.st_mode & 0001) == 0)
            return false;
    }
    return true;
}
} // namespace

TestInstallation::TestInstallation() : _dir(QDir::tempPath() + QStringLiteral("/kovo-install-XXXXXX"))
{
    if (!_dir.isValid())
        throw std::runtime_error("cannot create a temporary directory");
    // The same script the install step runs, so tests see the real layout.
    QString error;
    if (!runInstallScript(QStringLiteral("KovoInstallTree.cmake"), &error))
        throw std::runtime_error(("cannot lay out an installation: " + error).toStdString());
    // A link when the scripts' users (another than root among them) can run
    // the built one, else a copy of it.
    const QString files = daemonFilesProgram();
    const QString installed = path(QStringLiteral("bin/daemonfiles"));
    // Link and copy both fail when the name is already taken. A copy carries over the permissions
    // of its source, which may shut other users out, so its mode is set.
    const bool laid = everyoneMayRun(files)
                          ? QFile::link(files, installed)
                          : QFile::copy(files, installed) && ::chmod(QFile::encodeName(installed).constData(), 0755) == 0;
    if (!laid)
        throw std::runtime_error(("cannot lay " + files + " into the installation").toStdString());
    _valid = true;
}

bool TestInstallation::runInstallScript(const QString& script, QString* error, QString* messages) const
{
    QProcess cmake;
    // CMake takes the -D definitions into account only when they come before -P.
    cmake.start(QStringLiteral(KOVO_CMAKE_COMMAND),
                {QStringLiteral("-DKOVO_SOURCE_DIR=") + sourceDir(), QStringLiteral("-DKOVO_PREFIX=") + _dir.path(),
                 QStringLiteral("-P"), sourceDir() + QStringLiteral("/cmake/") + script});
    const bool ok =
        cmake.waitForFinished(60000) && cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0;
    const QString written = QString::fromLocal8Bit(cmake.readAllStandardError());
    // Left untouched on success, unlike the messages, which are set either way.
    if (!ok && error)
        *error = written;
    if (messages)
        *messages = written;
    return ok;
}

TestInstallation::~TestInstallation()
{
    // Runs before the directory member is destroyed, so the key files still exist to find the
    // semaphores by.
    if (_valid)
        TestFiles::removeSemaphoresKeyedIn(path(QStringLiteral("tmp")));
}

QString TestInstallation::root() const
{
    return _dir.path();
}

QString TestInstallation::path(const QString& relative) const
{
    return _dir.path() + QLatin1Char('/') + relative;
}

void TestInstallation::writeFile(const QString& relative, const QByteArray& content) const
{
    const QString file = path(relative);
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        throw std::runtime_error(("cannot write " + file).toStdString());
}

QByteArray TestInstallation::readFile(const QString& relative) const
{
    return TestFiles::read(path(relative));
}

// Matches lines that start with exactly "name=", and replaces each of them. A null value leaves a
// bare ";" in place of the line, while an empty but non-null one writes "name=".
void TestInstallation::setGlobalDirective(const QByteArray& name, const QByteArray& value) const
{
    const QString file = QStringLiteral("etc/KovoGlobalDirectives.ini");
    QList<QByteArray> lines = readFile(file).split('\n');
    bool replaced = false;
    for (QByteArray& line : lines)
        if (line.startsWith(name + "=")) {
            line = value.isNull() ? QByteArray(";") : name + "=" + value;
            replaced = true;
        }
    // A file ending in a newline splits into a last empty piece, so adding b=2 to "a=1\n" gives
    // "a=1\n\nb=2".
    if (!replaced && !value.isNull())
        lines << name + "=" + value;
    writeFile(file, lines.join('\n'));
}
