/*
 * Finds the processes that have given files open by comparing device and inode numbers, not paths,
 * so renamed or unlinked files are still recognised. The wanted files are indexed first, then each
 * process directory in /proc is walked once and its descriptors are looked up in that index. User,
 * name and program are read only for a process that holds something. A process whose descriptors
 * cannot be listed is skipped, so the caller needs the rights to look into other users' processes.
 * The describe function turns one result into the words for an operator.
 */
#include "Holders.h"

#include "KFileUtils.h"
#include "QuotedNames.h"
#include "SafeFolder.h"

#include <QtCore/QList>

#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace DaemonFiles
{
namespace
{
/// The first bytes of a small file of /proc, read relative to `dir`.
QByteArray readSmall(int dir, const char* name)
{
    // Going through an open process directory ties the read to that process, even if its pid is
    // used again. Failure gives an empty array.
    const UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return QByteArray();
    char buffer[4096];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
}

QByteArray linkOf(int dir, const char* name)
{
    char buffer[4096];
    // readlinkat cuts a long target without an error and adds no terminator, so a result that
    // fills the buffer is taken as cut and dropped.
    const ssize_t n = ::readlinkat(dir, name, buffer, sizeof buffer);
    return n > 0 && size_t(n) < sizeof buffer ? QByteArray(buffer, int(n)) : QByteArray();
}

/// A name as said: as it is when it is plain, else as bash quotes it.
QByteArray shown(const QByteArray& name)
{
    // A single byte outside this set has the whole name quoted, bytes above ASCII included.
    for (const char byte : name)
        if (!((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
              byte == '.' || byte == '-' || byte == '_' || byte == '+' || byte == '/'))
            return bashQuoted(name);
    return name.isEmpty() ? QByteArray("''") : name;
}

QByteArray userOf(uid_t uid)
{
    // The entry lives in storage that the next lookup may overwrite, so the name is copied at
    // once; a uid without an account is shown as its number.
    const passwd* user = ::getpwuid(uid);
    return user ? shown(QByteArray(user->pw_name)) : "uid " + QByteArray::number(uid);
}
} // namespace

std::vector<std::vector<Holder>> holdersOf(const std::vector<FileId>& files, const std::set<pid_t>& ignored)
{
    std::vector<std::vector<Holder>> holders(files.size());
    std::map<FileId, std::vector<size_t>> wanted;
    // A file listed twice keeps both places: for A, B, A the entry of A is 0 and 2, and its holder
    // appears in both results.
    for (size_t i = 0; i < files.size(); ++i)
        wanted[files[i]].push_back(i);
    if (wanted.empty())
        return holders;
    const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<QByteArray> pids;
    if (!proc.valid() || !KFileUtils::namesIn(proc.get(), &pids))
        return holders;
    const pid_t self = ::getpid();
    for (const QByteArray& name : pids) {
        // Process directories start with a digit from 1 to 9; other entries, such as "self", are
        // passed over.
        if (name.at(0) < '1' || name.at(0) > '9')
            continue;
        const pid_t pid = pid_t(name.toLong());
        if (pid == self || ignored.count(pid))
            continue;
        // The descriptors, status, name and program are all reached through this one directory, so
        // they cannot come from two processes that had the same pid in turn.
        const UniqueFd process(::openat(proc.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const UniqueFd fds(process.valid() ? ::openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
        std::vector<QByteArray> open;
        if (!fds.valid() || !KFileUtils::namesIn(fds.get(), &open))
            continue;
        // A set, so that a process with several descriptors on one file is listed once for it.
        std::set<size_t> held;
        for (const QByteArray& fd : open) {
            struct statx status;
            // Through the link: the open file itself, as the kernel knows it
            // already (a file on a network mount that does not answer, or of
            // a user's file system daemon, costs no wait).
            if (::statx(fds.get(), fd.constData(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &status) != 0 ||
                !S_ISREG(status.stx_mode))
                continue;
            // statx gives major and minor numbers apart; makedev joins them into the dev_t form
            // that FileId compares.
            const auto found = wanted.find(FileId{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino});
            if (found != wanted.end())
                held.insert(found->second.begin(), found->second.end());
        }
        if (held.empty())
            continue;
        Holder holder;
        holder.pid = pid;
        // Its effective user, as the kernel keeps it ("Uid: real effective ...").
        const QByteArray status = readSmall(process.get(), "status");
        // The leading line feed ties the match to the start of a line, and five bytes are skipped.
        // From "1000 33 33 33" the second number, 33, is taken.
        const int at = status.indexOf("\nUid:");
        const QList<QByteArray> uids = at < 0 ? QList<QByteArray>() : status.mid(at + 5).split('\n').value(0).simplified().split(' ');
        // Without that line the uid becomes uid_t(-1), not 0, so the process is not mistaken for
        // root's.
        holder.uid = uid_t(uids.value(1, "-1").toLongLong());
        holder.name = readSmall(process.get(), "comm");
        if (holder.name.endsWith('\n'))
            holder.name.chop(1);
        holder.program = linkOf(process.get(), "exe");
        for (const size_t i : held)
            holders[i].push_back(holder);
    }
    return holders;
}

QByteArray describe(const Holder& holder, const QByteArray& install)
{
    const QByteArray pid = QByteArray::number(holder.pid);
    const QByteArray user = userOf(holder.uid);
    QByteArray program = holder.program;
    // The kernel adds these ten characters once the program file is unlinked, as when it is
    // replaced; the daemon still running from it must be recognised.
    if (program.endsWith(" (deleted)"))
        program.chop(10);
    // The exe link holds a resolved path, so the installation's path is resolved before comparing.
    // If that fails, it is used as given.
    char* real = ::realpath(install.constData(), nullptr);
    const QByteArray bin = (real ? QByteArray(real) : install) + "/bin/";
    std::free(real);
    for (const char* daemon : {"taskd", "eventd", "apd", "nca"}) {
        if (program != bin + daemon)
            continue;
        const QByteArray who = QByteArray(daemon) + " (pid " + pid + ", user " + user + ")";
        // The node agent has no control script: it stops on SIGTERM.
        if (QByteArray(daemon) == "nca")
            return who + ": stop it with kill -TERM " + pid;
        // The command shows the installation's path as the caller wrote it, not the resolved one.
        return who + ": stop it with " + shown(install + "/bin/" + daemon + ".sh") + " stop";
    }
    return "pid " + pid + " (" + shown(holder.name) + ", user " + user + "): end it";
}
} // namespace DaemonFiles
