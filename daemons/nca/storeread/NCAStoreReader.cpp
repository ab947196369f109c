/*
 * Decides whether a database may be read in the agent itself or belongs to a separate reader
 * process, and runs that process for one request. reach() makes the choice from the file's owner
 * and mode; run() spawns the program with the request as its arguments, collects its standard
 * output from a pipe and waits for its end, all under one deadline. The answer counts only if its
 * form, the exit code and the kind of result asked for agree. Readers that outlast their kill are
 * kept in a list shared by the whole process, which the next run works through.
 */
#include "NCAStoreReader.h"

#include "KDaemonUsers.h"
#include "KovoDB.h"
#include "KSpawnAttributes.h"
#include "KovoServerInfo.h"
#include "NCAStoreReadAnswer.h"

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QVector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
// Readers killed at the limit that had not ended within the reap's wait:
// each later run reaps those that have ended since.
QMutex g_leftoversMutex;
QVector<pid_t> g_leftovers;

// WNOHANG keeps this from blocking on a reader that still has not ended; that one stays listed for
// a later run. ECHILD means the pid is no longer a child to wait for, so it is dropped too.
void reapLeftovers()
{
    const QMutexLocker lock(&g_leftoversMutex);
    // From the end, so that removing an entry does not shift those still to be looked at.
    for (int i = g_leftovers.size() - 1; i >= 0; --i) {
        const pid_t got = ::waitpid(g_leftovers.at(i), nullptr, WNOHANG);
        if (got == g_leftovers.at(i) || (got < 0 && errno == ECHILD))
            g_leftovers.remove(i);
    }
}

void leaveForLater(pid_t pid)
{
    const QMutexLocker lock(&g_leftoversMutex);
    g_leftovers.append(pid);
}

// For messages: 4000 gives "4", 2500 gives "2.5".
QString seconds(int ms)
{
    return ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(double(ms) / 1000.0);
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

/// The reader as started: its pid and the read end of its answer's pipe.
struct Child
{
    pid_t pid = -1;
    int answer = -1;
    // Becomes readable when the process ends, which lets poll() wait for that; -1 if the system
    // gave none.
    int pidfd = -1;
    QString failure;
};

// On failure the returned pid is -1, `failure` says why and no descriptor is left open. On success
// the caller owns `answer` and `pidfd` and must reap the pid.
Child spawn(const QString& program, const QStringList& request, const NCAStoreReadUser::WebServer& web)
{
    Child child;
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        child.failure = errorText(errno);
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe first: the agent's own 0 or 2 may be closed, and the pipe got that number.
    posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Closes whatever else the agent has open, including descriptors opened without close-on-exec,
    // so the reader starts with 0, 1 and 2 alone.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const QByteArray path = QFile::encodeName(program);
    QList<QByteArray> words;
    if (web.known())
        words << QByteArray::fromStdString(NCAStoreReadUser::option(web));
    for (const QString& word : request)
        words << QFile::encodeName(word);
    // The pointers lead into `path` and `words`, so both must stay alive and unchanged until
    // posix_spawn returns; that is why `words` is complete before the first pointer is taken.
    std::vector<char*> argv{const_cast<char*>(path.constData())};
    for (const QByteArray& word : words)
        argv.push_back(const_cast<char*>(word.constData()));
    argv.push_back(nullptr);
    // An empty environment: no variable of the agent's reaches the reader.
    char* envp[] = {nullptr};

    const KSpawnAttributes attributes;
    const int spawned = ::posix_spawn(&child.pid, path.constData(), &actions, attributes.get(), argv.data(), envp);
    // The agent's own write end is closed next; while it stayed open, run() would never see the
    // end of file on the pipe.
    posix_spawn_file_actions_destroy(&actions);
    ::close(channel[1]);
    // posix_spawn returns its error number, so the text comes from `spawned` and not from errno.
    if (spawned != 0) {
        ::close(channel[0]);
        child.pid = -1;
        child.failure = errorText(spawned);
        return child;
    }
    child.answer = channel[0];
    child.pidfd = int(::syscall(SYS_pidfd_open, child.pid, 0));
    return child;
}

/// Until the child has ended or the deadline passed; its wait status in
/// `status`. A child someone else reaped reads as ended with status -1.
bool waitForEnd(const Child& child, const QDeadlineTimer& deadline, int& status)
{
    for (;;) {
        // Asked before the deadline is looked at, so a child that has already ended is reaped even
        // when no time is left.
        const pid_t got = ::waitpid(child.pid, &status, WNOHANG);
        if (got == child.pid)
            return true;
        if (got < 0 && errno != EINTR) {
            status = -1;
            return true;
        }
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        // Without a process descriptor, it is looked for every 10 ms.
        pollfd end{child.pidfd, POLLIN, 0};
        ::poll(&end, child.pidfd >= 0 ? 1 : 0, int(child.pidfd >= 0 ? left : qMin<qint64>(left, 10)));
    }
}
} // namespace

NCAStoreReader::NCAStoreReader(const QString& installDir, const WebServer& web)
    : NCAStoreReader(programIn(installDir), LimitMs, web)
{
}

NCAStoreReader::NCAStoreReader(const QString& program, int limitMs, const WebServer& web)
    : _program(program), _limitMs(limitMs), _web(web)
{
}

QString NCAStoreReader::programIn(const QString& installDir)
{
    return installDir + QStringLiteral("/bin/storeread");
}

NCAStoreReader::WebServer NCAStoreReader::webServerOf(const KovoServerInfo& info)
{
    WebServer web;
    web.uid = uid_t(info.getHttpdUid());
    web.gid = gid_t(info.getHttpdGid());
    return web;
}

// With the agent as uid 0, the installation's owner 1000 and the web server 33:33, a file of
// 1000:33 with mode 0640 gives Agent, with mode 0660 WebServerMayWrite, and a file owned by 33
// AnotherUser, unless the first check has already claimed it.
NCAStoreReader::Reach NCAStoreReader::reach(const QString& file, const QString& installDir, const WebServer& web)
{
    if (KovoServerInfo::isAnotherUsersStore(file))
        return Reach::AnotherUser;
    // lstat describes a link itself, not its target. A file that cannot be looked at, such as a
    // missing one, is left to the agent.
    struct stat info;
    if (::lstat(QFile::encodeName(file).constData(), &info) != 0)
        return Reach::Agent;
    // The installation's owner's databases (every daemon's that runs as the
    // owner) are read in the agent, as its own are, unless the web server's
    // user may write them.
    const uid_t self = ::geteuid();
    // -1 stands for "not looked up yet": the owner is fetched at the first need, and not at all
    // for an agent's own file that the web server's user may not write.
    uid_t owner = uid_t(-1);
    const auto ownerOfInstallation = [&] {
        if (owner == uid_t(-1))
            owner = KDaemonUsers::of(installDir + QStringLiteral("/etc")).owner;
        return owner;
    };
    if (info.st_uid != self && info.st_uid != ownerOfInstallation())
        return Reach::AnotherUser;
    // Where the web server runs as the agent's user or the installation's owner, its write access
    // adds no further user, and the file stays with the agent.
    if (web.uid != self && NCAStoreReadUser::webServerMayWrite(info, web) && web.uid != ownerOfInstallation())
        return Reach::WebServerMayWrite;
    return Reach::Agent;
}

bool NCAStoreReader::readsThrough(const QString& file, const QString& installDir, const WebServer& web)
{
    return reach(file, installDir, web) != Reach::Agent;
}

// An empty reason means the file was read again: it clears the entry, so a later failure is logged
// anew. The same reason twice in a row is logged once, a different one again.
void NCAStoreReader::noteRead(const QString& file, Reach reach, const QString& reason, KDebug::StreamId log)
{
    if (reach != Reach::WebServerMayWrite) {
        KovoDB::noteAnotherUsersStoreRead(file, reason);
        return;
    }
    static QMutex mutex;
    static QHash<QString, QString> told;
    const QMutexLocker lock(&mutex);
    if (reason.isEmpty()) {
        told.remove(file);
        return;
    }
    if (told.value(file) == reason)
        return;
    told.insert(file, reason);
    KLOG(log, KDebug::KWARNING) << QStringLiteral("The database %1, which the web server's user may write, is not "
                                                  "read, and counts as unreadable until that changes: %2")
                                       .arg(file, reason);
}

// Blocks the caller for up to the limit, plus up to ReapMs if the reader has to be killed. `done`
// is set only on full success; otherwise `reason` tells what failed.
NCAStoreReader::Outcome NCAStoreReader::run(const QStringList& request, Form form) const
{
    reapLeftovers();
    Outcome outcome;
    Child child = spawn(_program, request, _web);
    if (child.pid < 0) {
        outcome.reason = QStringLiteral("the store reader %1 could not be started: %2").arg(_program, child.failure);
        return outcome;
    }
    // One deadline covers both reading the answer and waiting for the exit, so a slow answer
    // leaves less time for the end.
    const QDeadlineTimer deadline(_limitMs);
    QByteArray answer;
    bool tooLong = false;
    // The answer until its end of file, the limit or more than the form allows.
    while (child.answer >= 0 && !tooLong) {
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            break;
        pollfd ready{child.answer, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(left));
        if (polled < 0 && errno != EINTR)
            break;
        // A time-out or an interrupted poll goes round again, where the time left is worked out
        // afresh.
        if (polled <= 0)
            continue;
        char buffer[65536];
        const ssize_t got = ::read(child.answer, buffer, sizeof buffer);
        if (got > 0) {
            answer.append(buffer, int(got));
            // Checked after each read, so the buffer exceeds MaxSize by at most one read of 65536
            // bytes.
            tooLong = size_t(answer.size()) > NCAStoreReadAnswer::MaxSize;
        } else if (got == 0 || errno != EINTR) {
            ::close(child.answer);
            child.answer = -1;
        }
    }
    int status = 0;
    // End of file alone is not enough: a reader that closes its output but runs on is killed at
    // the deadline like one that never answered.
    const bool ended = !tooLong && child.answer < 0 && waitForEnd(child, deadline, status);
    if (!ended) {
        ::kill(child.pid, SIGKILL);
        // Kept apart from `status`, so that the agent's own SIGKILL is not reported as a signal
        // the reader ended by.
        int killed = 0;
        if (!waitForEnd(child, QDeadlineTimer(ReapMs), killed))
            leaveForLater(child.pid);
    }
    if (child.answer >= 0)
        ::close(child.answer);
    if (child.pidfd >= 0)
        ::close(child.pidfd);

    NCAStoreReadAnswer::Answer read;
    // The order matters: an answer that is too long also leaves `ended` false, and would otherwise
    // be reported as a time-out. A status of -1 is no real wait status, so it is ruled out before
    // the signal macros see it.
    if (tooLong) {
        outcome.reason = QStringLiteral("the store reader's answer is longer than its form allows");
    } else if (!ended) {
        outcome.reason = QStringLiteral("the store reader gave no answer within %1 s").arg(seconds(_limitMs));
    } else if (status != -1 && WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        outcome.reason = QStringLiteral("the store reader ended by signal %1 (%2)")
                             .arg(QString::number(signal), QString::fromLocal8Bit(::strsignal(signal)));
    } else if (status == -1 || !NCAStoreReadAnswer::parse(answer.constData(), size_t(answer.size()), read) ||
               WEXITSTATUS(status) != (read.ok ? NCAStoreReadAnswer::ExitOk : NCAStoreReadAnswer::ExitError)) {
        // Also reached when answer and exit code contradict each other, such as a well-formed
        // success from a process that exited with ExitError.
        outcome.reason = QStringLiteral("the store reader's answer is not of its form");
    } else if (!read.ok) {
        outcome.reason = QString::fromStdString(read.reason);
        // Lets the caller tell a database that was merely busy from other failures.
        outcome.busy = read.busy;
    } else if (read.hasRows != (form == Form::Rows)) {
        outcome.reason = QStringLiteral("the store reader's answer is not of its form");
    } else {
        outcome.done = true;
        outcome.count = read.count;
        for (const NCAStoreReadAnswer::Row& row : read.rows) {
            // Text stays as raw bytes in a QByteArray, with no decoding, and numbers become
            // qlonglong, so the variant's type tells the two apart.
            QVariantList fields;
            for (const NCAStoreReadAnswer::Field& field : row)
                fields << (field.isText ? QVariant(QByteArray::fromStdString(field.text))
                                        : QVariant(qlonglong(field.integer)));
            outcome.rows << fields;
        }
    }
    return outcome;
}
