#ifndef PLANTEDNAMES_H
#define PLANTEDNAMES_H

// What another user of the web server's group (uid and gid 65534) can put
// at a name in a folder that group may write (an installation's tmp/,
// var/log, tmp/stats, var/url_scope): a process of that user plants one kind
// of object at each free name it is given and holds what needs holding (a
// lock, a listening socket) until the test lets go. Needs root, to become
// that user; isPossible() says whether it is.
#include "OtherUserLocks.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

class PlantedNames
{
public:
    static const uid_t Uid = OtherUserProcess::Uid;

    enum Kind {
        /// A symbolic link to a file outside the installation.
        LinkToOutside,
        /// A symbolic link to a name outside that does not exist.
        DanglingLink,
        Fifo,
        /// A directory open to everyone, holding a file and a link to the
        /// outside file's directory.
        Directory,
        /// A directory nested deeper than a removal goes.
        NestedDirectory,
        /// A file of the user's own, open to everyone, held by an exclusive
        /// flock and a read lock.
        HeldOwnFile,
        /// A Unix socket of the user's own that listens and never accepts.
        ListeningSocket,
    };

    static const char* name(Kind kind)
    {
        switch (kind) {
        case LinkToOutside: return "LinkToOutside";
        case DanglingLink: return "DanglingLink";
        case Fifo: return "Fifo";
        case Directory: return "Directory";
        case NestedDirectory: return "NestedDirectory";
        case HeldOwnFile: return "HeldOwnFile";
        case ListeningSocket: return "ListeningSocket";
        }
        return "";
    }

    static bool isPossible() { return OtherUserProcess::isPossible(); }

    /// Plants `kind` at every path of `paths` where nothing stands (the
    /// others are left alone); links point at `outsideFile`, or, dangling,
    /// at "<outsideFile>.missing". planted() tells where it did.
    PlantedNames(const QStringList& paths, Kind kind, const QString& outsideFile)
    {
        std::vector<QByteArray> native;
        for (const QString& path : paths)
            native.push_back(QFile::encodeName(path));
        const QByteArray outside = QFile::encodeName(outsideFile);
        _user.reset(new OtherUserProcess([&]() -> const char* {
            for (const QByteArray& path : native) {
                struct stat info;
                if (::lstat(path.constData(), &info) != 0 && !plant(path, kind, outside, _held))
                    return "plant at every free name";
            }
            return nullptr;
        }));
        // What the user made is its own.
        for (const QString& path : paths) {
            struct stat info;
            if (_user->ready() && ::lstat(QFile::encodeName(path).constData(), &info) == 0 && info.st_uid == Uid)
                _planted << path;
        }
    }

    /// True once the user planted what it could.
    bool ready() const { return _user->ready(); }
    /// The paths it planted at.
    const QStringList& planted() const { return _planted; }
    /// Lets go and waits for the user's process: its exit code (0: it held
    /// everything to the end without being blocked).
    int release() { return _user->release(); }

private:
    static bool plant(const QByteArray& path, Kind kind, const QByteArray& outside, std::vector<int>& held)
    {
        switch (kind) {
        case LinkToOutside: return ::symlink(outside.constData(), path.constData()) == 0;
        case DanglingLink: return ::symlink((outside + ".missing").constData(), path.constData()) == 0;
        case Fifo: return ::mkfifo(path.constData(), 0666) == 0 && ::chmod(path.constData(), 0666) == 0;
        case Directory: {
            const QByteArray outsideDir = outside.left(outside.lastIndexOf('/'));
            if (::mkdir(path.constData(), 0777) != 0 || ::chmod(path.constData(), 0777) != 0)
                return false;
            const int fd = ::open((path + "/left").constData(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd < 0)
                return false;
            ::close(fd);
            return ::symlink(outsideDir.constData(), (path + "/outside").constData()) == 0;
        }
        case NestedDirectory: {
            QByteArray inner = path;
            for (int depth = 0; depth < 80; ++depth, inner += "/d")
                if (::mkdir(inner.constData(), 0755) != 0)
                    return false;
            return true;
        }
        case HeldOwnFile: {
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
                return false;
            struct flock lock;
            std::memset(&lock, 0, sizeof lock);
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            held.push_back(fd);
            return ::fcntl(fd, F_SETLK, &lock) == 0;
        }
        case ListeningSocket: {
            sockaddr_un address;
            std::memset(&address, 0, sizeof address);
            address.sun_family = AF_UNIX;
            if (size_t(path.size()) >= sizeof address.sun_path)
                return false;
            std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            held.push_back(fd);
            return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                   ::chmod(path.constData(), 0777) == 0 && ::listen(fd, 1) == 0;
        }
        }
        return false;
    }

    std::unique_ptr<OtherUserProcess> _user;
    /// The child's descriptors it holds (its own copy of the list).
    std::vector<int> _held;
    QStringList _planted;
};

#endif // PLANTEDNAMES_H
