#include "KGlobals.h"

#include "KFileUtils.h"

#include "KDirInfo.h"
#include "KException.h"
#include "KPattern.h"
#include "KPidFile.h"
#include "KovoServerInfo.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QThread>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

const QString KGlobals::PID_PAGECACHE_CLEANER = QStringLiteral("pagecache_cleaner.pid");
const QString KGlobals::PID_RESTART_AGENT = QStringLiteral("utils_restart.pid");

namespace
{
const int kStartTimeoutMs = 30000;
const int kKillWaitMs = 30000;
const int kLinkCommandTimeoutSeconds = 10;
const int kRemoveDirAttempts = 10;

QString wrapWithQuotesIfNeeded(const QString& str)
{
    if (str.contains(QLatin1Char(' ')))
        return QLatin1Char('"') + str + QLatin1Char('"');
    return str;
}

// Messages carry the child's output only up to its first NUL byte.
QString textUpToNul(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData());
}

QString errnoText()
{
    return QString::fromLocal8Bit(strerror(errno));
}

QProcessEnvironment childEnvironment(const QStringList& env)
{
    QProcessEnvironment result = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : env) {
        // A name may itself start with "=", so the separator is searched after it.
        const int eq = entry.indexOf(QLatin1Char('='), 1);
        if (eq < 1)
            continue;
        result.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return result;
}

int runProcess(const QString& commandLine, const QString& program, const QStringList& args, QByteArray& stdoutStr,
               QByteArray& stderror, KDebug::StreamId log, int timeoutSeconds, const QStringList& env)
{
    KLOG(log, KDebug::KDBG2) << "Executing:" << commandLine;

    QProcess process;
    if (!env.isEmpty())
        process.setProcessEnvironment(childEnvironment(env));
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, args, QIODevice::ReadWrite);
    if (!process.waitForStarted(kStartTimeoutMs)) {
        stderror = process.readAllStandardError();
        const QString reason = process.errorString();
        // The child may still come up after the wait; it must not outlive the call.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kKillWaitMs);
        }
        throw KException(QStringLiteral("Unable to start %1. %2. %3").arg(commandLine, reason, textUpToNul(stderror)));
    }

    KLOG(log, KDebug::KDBG2) << "Waiting for process to terminate for" << timeoutSeconds << "seconds...";

    // A negative wait would mean "for ever" to the process facility; a huge one
    // would overflow the millisecond count.
    const qint64 waitMs = qBound<qint64>(0, qint64(timeoutSeconds) * 1000, INT_MAX);
    if (process.waitForFinished(int(waitMs))) {
        KLOG(log, KDebug::KDBG2) << "Waiting for process to terminate...done";
        stderror = process.readAllStandardError();
        stdoutStr = process.readAllStandardOutput();
        if (process.exitStatus() == QProcess::CrashExit) {
            throw KException(QStringLiteral("Process crashed with exit code %1. %2")
                                 .arg(QString::number(process.exitCode()), textUpToNul(stderror)));
        }
        return process.exitCode();
    }

    QString message;
    if (process.error() == QProcess::Timedout) {
        message = QStringLiteral("%1 timed out").arg(commandLine);
    } else {
        stderror = process.readAllStandardError();
        message = QStringLiteral("Error executing %1 . %2").arg(commandLine, textUpToNul(stderror));
    }
    process.kill();
    process.waitForFinished(kKillWaitMs);
    throw KException(message);
}

// Runs a program without a shell and without a time-out; returns the wait
// status, or -1 when the program could not be run.
int spawnAndWait(const QByteArray& program, const QList<QByteArray>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.constData()));
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.constData(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

QRegularExpression makePattern(const QString& pattern, bool isRegex)
{
    return isRegex ? KPattern::regularExpression(pattern) : KPattern::wildcardSearch(pattern);
}

bool found(const QRegularExpression& pattern, const QString& text)
{
    return pattern.isValid() && pattern.match(text).hasMatch();
}

// No folder has a name holding a NUL byte. Qt's walk opens such a name only
// up to the NUL, so it lists another folder, and with subdirectories it finds
// that folder again below itself, holding a descriptor for every level,
// without end.
bool namesNoFolder(const QString& dirname)
{
    return dirname.contains(QChar(0));
}
} // namespace

// --- External commands -----------------------------------------------------------

int KGlobals::execute(const QString& cmd, QByteArray& stdoutStr, QByteArray& stderror, KDebug::StreamId log,
                      int timeoutSeconds, const QStringList& env)
{
    QStringList words = QProcess::splitCommand(cmd);
    const QString program = words.isEmpty() ? QString() : words.takeFirst();
    return runProcess(cmd, program, words, stdoutStr, stderror, log, timeoutSeconds, env);
}

int KGlobals::execute(const QString& cmd, const QStringList& args, QByteArray& stdoutStr, QByteArray& stderror,
                      KDebug::StreamId log, int timeoutSeconds, const QStringList& env)
{
    QString commandLine = wrapWithQuotesIfNeeded(cmd) + QLatin1Char(' ');
    for (const QString& arg : args)
        commandLine += wrapWithQuotesIfNeeded(arg) + QLatin1Char(' ');
    return runProcess(commandLine, cmd, args, stdoutStr, stderror, log, timeoutSeconds, env);
}

// --- Pid files ---------------------------------------------------------------------

KPidFile KGlobals::createPidFile(KDebug::StreamId log, const KovoServerInfo& info, const QString& filename)
{
    const QString path = info.getTmp() + QLatin1Char('/') + filename;
    // Never follow a link planted at the pid file's place (the write would
    // land in whatever file it points at), nor wait on a FIFO there.
    const int fd = KFileUtils::openSharedFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        const int error = errno;
        KLOG(log, KDebug::KERROR) << "Cannot create pid file" << path << strerror(error);
        return KPidFile(new PidFileData(QString(), log));
    }
    const QByteArray content = QByteArray::number(qint64(::getpid())) + '\n';
    qint64 written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    ::close(fd);
    return KPidFile(new PidFileData(path, log));
}

int KGlobals::getPidOf(KDebug::StreamId log, const KovoServerInfo& info, const QString& filename)
{
    const QString path = info.getTmp() + QLatin1Char('/') + filename;
    QByteArray content;
    int error = 0;
    if (!PidFileData::readPidFile(path, content, error)) {
        if (error == ENOENT) {
            KLOG(log, KDebug::KDBG2) << "pid file" << path << "does not exist";
        } else {
            KLOG(log, KDebug::KERROR) << "Cannot open pid file" << path << strerror(error);
        }
        return -1;
    }
    return QByteArray(content.constData()).trimmed().toInt();
}

bool KGlobals::isProcessRunning(qint64 pid)
{
    if (pid <= 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (name) state ...": the name may hold spaces and parentheses.
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(") ");
    if (end < 0 || end + 2 >= line.size())
        return false;
    const char state = line.at(end + 2);
    return state != 'Z' && state != 'X';
}

// --- File-system helpers -----------------------------------------------------------

bool KGlobals::removeDir(const QString& dirname, KDebug::StreamId log)
{
    const QFileInfo info(dirname);
    if (!info.exists() && !info.isSymLink()) {
        KLOG(log, KDebug::KDBG2) << dirname << "doesn't exists - no need to remove";
        return true;
    }

    // "--" keeps a path that starts with "-" from being read as an option.
    const QStringList args = {QStringLiteral("-r"), QStringLiteral("-f"), QStringLiteral("--"), dirname};
    const QString commandLine = QStringLiteral("rm ") + args.join(QLatin1Char(' '));
    QList<QByteArray> nativeArgs;
    for (const QString& a : args)
        nativeArgs << QFile::encodeName(a);

    int status = 0;
    for (int attempt = 0; attempt < kRemoveDirAttempts; ++attempt) {
        KLOG(log, KDebug::KDBG2) << "Executing:" << commandLine;
        status = spawnAndWait(QByteArrayLiteral("rm"), nativeArgs);
        if (!QFileInfo(dirname).isDir())
            return true;
        if (attempt + 1 < kRemoveDirAttempts)
            QThread::sleep(1);
    }
    if (status != 0) {
        KLOG(log, KDebug::KERROR)
            << QStringLiteral("Failed executing %1. Code %2 %3").arg(commandLine, QString::number(status), errnoText());
    }
    KLOG(log, KDebug::KERROR) << QStringLiteral("Could not remove directory %1. %2").arg(dirname, errnoText());
    return false;
}

void KGlobals::createSymlink(const QString& realFolder, const QString& symlink, KDebug::StreamId LOG)
{
    KLOG(LOG, KDebug::KDBG2) << "Creating symbolic link:" << symlink << "->" << realFolder;
    // An empty name would resolve to the current directory, which the
    // replacement below would remove.
    if (symlink.trimmed().isEmpty())
        throw KException(QStringLiteral("Cannot create directory link without a name to %1").arg(realFolder));

    QString linkPath = QDir::isAbsolutePath(symlink) ? symlink : QDir::currentPath() + QLatin1Char('/') + symlink;
    if (linkPath.endsWith(QLatin1Char('/')))
        linkPath.chop(1);

    QByteArray out;
    QByteArray err;
    // "--" keeps paths that start with "-" from being read as options.
    if (!QFileInfo(linkPath).isSymLink()) {
        KLOG(LOG, KDebug::KDBG1) << linkPath << "does not appear to be a symlink..";
        execute(QStringLiteral("rm"), {QStringLiteral("-rf"), QStringLiteral("--"), linkPath}, out, err, LOG,
                kLinkCommandTimeoutSeconds);
    }
    const int rc = execute(QStringLiteral("ln"), {QStringLiteral("-sfn"), QStringLiteral("--"), realFolder, linkPath},
                           out, err, LOG, kLinkCommandTimeoutSeconds);
    if (rc != 0) {
        throw KException(
            QStringLiteral("Cannot create directory link %1->%2. %3").arg(symlink, realFolder, textUpToNul(err)));
    }
}

void KGlobals::glob(const QString& dirname, Set_t& files, const QString& wildcard, bool fullpath, bool isRegex,
                    bool checkFullPath)
{
    if (namesNoFolder(dirname))
        return;
    const bool filtered = !wildcard.isEmpty();
    const QRegularExpression pattern = filtered ? makePattern(wildcard, isRegex) : QRegularExpression();
    QDirIterator it(dirname, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        const QString fullPath = toNativePath(fi.absoluteFilePath());
        const QString name = fi.fileName();
        if (filtered && !found(pattern, checkFullPath ? fullPath : name))
            continue;
        files.insert(fullpath ? fullPath : name);
    }
}

void KGlobals::glob(const QString& dirname, QStringList& result, const QString& wildcard, size_t flags)
{
    if (!(flags & (kGlobDirs | kGlobFiles)) || namesNoFolder(dirname))
        return;
    QDir::Filters filters = QDir::NoDotAndDotDot;
    if (flags & kGlobDirs)
        filters |= QDir::Dirs;
    if (flags & kGlobFiles)
        filters |= QDir::Files;
    const bool fullPath = flags & kGlobFullPath;
    const bool filtered = !wildcard.isEmpty();
    const QRegularExpression pattern = filtered ? makePattern(wildcard, !(flags & kGlobWildCard)) : QRegularExpression();

    QDirIterator it(dirname, filters,
                    (flags & kGlobRecursive) ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo fi = it.fileInfo();
        if (fi.isDir()) {
            result << (fullPath ? path : fi.fileName());
        } else if (fi.isFile()) {
            const QString text = fullPath ? fi.absoluteFilePath() : fi.fileName();
            if (!filtered || found(pattern, text))
                result << text;
        }
    }
}

void KGlobals::dirInfo(KDirInfo& dirinfo)
{
    struct stat st;
    if (::stat(dirinfo.getPath().toUtf8().constData(), &st) != 0) {
        dirinfo.setSize(0);
        dirinfo.setFilesCount(0);
        return;
    }
    qlonglong size = qlonglong(st.st_blocks) * 512;
    qlonglong count = 0;
    qlonglong excludedSize = 0;
    qlonglong excludedCount = 0;

    // A link back into the tree would make the walk enter the same directories
    // again; each directory is entered once, known by device and inode.
    QSet<QPair<quint64, quint64>> entered;
    entered.insert(qMakePair(quint64(st.st_dev), quint64(st.st_ino)));
    QStringList pending{dirinfo.getPath()};
    while (!pending.isEmpty()) {
        const QString dir = pending.takeFirst();
        DIR* d = ::opendir(dir.toLocal8Bit().constData());
        if (!d)
            continue;
        while (struct dirent* entry = ::readdir(d)) {
            if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
                continue;
            const QString path = QStringLiteral("%1/%2").arg(dir, QString::fromLocal8Bit(entry->d_name));
            struct stat est;
            if (::stat(path.toUtf8().constData(), &est) != 0)
                continue;
            const qlonglong blocks = qlonglong(est.st_blocks) * 512;
            if (S_ISDIR(est.st_mode)) {
                if (entered.contains(qMakePair(quint64(est.st_dev), quint64(est.st_ino))))
                    continue;
                entered.insert(qMakePair(quint64(est.st_dev), quint64(est.st_ino)));
                pending << path;
                size += blocks;
            } else if (S_ISREG(est.st_mode)) {
                if (dirinfo.excludeFile(path)) {
                    ++excludedCount;
                    excludedSize += blocks;
                } else {
                    ++count;
                    size += blocks;
                }
            }
        }
        ::closedir(d);
    }
    dirinfo.setSize(size);
    dirinfo.setFilesCount(count);
    dirinfo.setExcludedFilesSize(excludedSize);
    dirinfo.setExcludedFilesCount(excludedCount);
}

bool KGlobals::canEnterDirectory(const QString& dirname)
{
    const QFileInfo fi(dirname);
    return fi.isDir() && fi.isReadable();
}

bool KGlobals::canEnterDirectory(const QFileInfo& file)
{
    const QString canonical = QFileInfo(file.absolutePath()).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    return canEnterDirectory(canonical);
}

QString KGlobals::toNativePath(const QString& path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

int KGlobals::toInt(const QByteArray& ba, int base)
{
    return int(strtol(ba.constData(), nullptr, base));
}

void KGlobals::BlockSigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

// ---------------------------------------------------------------------------
// Semaphore key files

QString KGlobals::tempDirectory()
{
    if (qEnvironmentVariableIsSet("KOVO_TMPDIR"))
        return QString::fromUtf8(qgetenv("KOVO_TMPDIR"));
    if (qEnvironmentVariableIsSet("TMPDIR"))
        return QString::fromUtf8(qgetenv("TMPDIR"));
    return QStringLiteral("/tmp");
}

QString KGlobals::makeSemFilePath(const QString& name)
{
    QString path = QStringLiteral("%1/%2%3").arg(tempDirectory(), QStringLiteral("ksemfile_"), name);
    if (qEnvironmentVariableIsSet("INSTALLATION_UID"))
        path += QString::fromUtf8(qgetenv("INSTALLATION_UID"));
    return path;
}

void KGlobals::cleanupSemaphore(const QString& semname, KDebug::StreamId LOG)
{
    const QString keyFile = makeSemFilePath(semname);
    const QString idFile = QStringLiteral("%1_semid").arg(keyFile);

    kDebug1(LOG) << "Removing file:" << keyFile;
    ::unlink(QFile::encodeName(keyFile).constData());

    // The key files may lie in a world-writable temporary directory: an id file
    // planted by another user must not make this process remove a semaphore it
    // names. Non-blocking, so a planted FIFO cannot hold the caller either.
    int fd = ::open(QFile::encodeName(idFile).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        struct stat info;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_uid != ::geteuid() && info.st_uid != 0)) {
            kDebugWarning(LOG) << "Semaphore id file is not a regular file owned by this user or root, semaphore left alone:"
                               << idFile;
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) {
        QFile reader;
        QByteArray content;
        if (reader.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
            content = reader.readAll();
        else
            ::close(fd);
        bool isNumber = false;
        const int semid = content.trimmed().toInt(&isNumber);
        if (isNumber) {
            if (::semctl(semid, 0, IPC_RMID) == 0)
                kDebug1(LOG) << "Semaphore ID:" << semid << "successfully removed";
            else
                kDebugError(LOG) << "Failed to remove semaphore:" << keyFile << ". ID:" << semid;
        }
    }

    kDebug1(LOG) << "Removing file:" << idFile;
    ::unlink(QFile::encodeName(idFile).constData());
}
