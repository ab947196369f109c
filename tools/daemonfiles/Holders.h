#ifndef DAEMONFILES_HOLDERS_H
#define DAEMONFILES_HOLDERS_H

// Which processes hold a file open, judged from /proc/*/fd: a database is
// exchanged for a new file only while nothing but its reader holds it or its
// journals, since whatever holds it would go on writing into the file that
// is moved aside.

#include <QtCore/QByteArray>

#include <set>
#include <sys/types.h>
#include <vector>

namespace DaemonFiles
{
struct FileId
{
    dev_t dev;
    ino_t ino;
    bool operator<(const FileId& other) const { return dev != other.dev ? dev < other.dev : ino < other.ino; }
};

struct Holder
{
    pid_t pid = 0;
    uid_t uid = 0;
    /// Its name (/proc/<pid>/comm) and program (/proc/<pid>/exe).
    QByteArray name;
    QByteArray program;
};

/// For each of `files`, the processes but `ignored` (and this one) that hold
/// it open, in one walk through /proc; a process that ends meanwhile holds
/// nothing.
std::vector<std::vector<Holder>> holdersOf(const std::vector<FileId>& files, const std::set<pid_t>& ignored);

/// The holder as a refusal names it: a daemon of the installation `install`
/// (its program is <install>/bin/<daemon>) with the command that stops it,
/// "taskd (pid 12, user www-data): stop it with <install>/bin/taskd.sh stop";
/// any other process by pid, name and user, "pid 40 (php, user www-data): end it".
QByteArray describe(const Holder& holder, const QByteArray& install);
} // namespace DaemonFiles

#endif // DAEMONFILES_HOLDERS_H
