/*
 * Sorts the given names by folder, looks at each file through a pinned descriptor, and lets its
 * status alone choose between giving, removing and leaving. Giving works on the descriptor, so a
 * name swapped meanwhile does not redirect it. Removing first moves the name into a room and
 * compares what arrived with the status judged before, which may lead to a second decision. A
 * missing file is passed over in silence, while other failures add a line to the caller's list and
 * the walk goes on.
 */
#include "HandOver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

namespace DaemonFiles
{
namespace
{
// The fourth argument of semctl, which Linux leaves to the caller to declare; IPC_STAT takes the
// status pointer.
union SemaphoreArgument {
    int value;
    semid_ds* status;
    unsigned short* values;
};

} // namespace

HandOver::Decision HandOver::decide(const struct stat& status, bool keep) const
{
    // The flag is tested because stoppedUid is 0 when no restart stopped anyone, which would
    // otherwise count as root.
    const bool ofTheSet =
        _user.set.contains(status.st_uid) || (_user.stopped && status.st_uid == _user.stoppedUid);
    // With user 33 and a set of 0 and 33, a plain single-link file of uid 0 is given when it is to
    // be kept; when not, it falls to the next test and is removed, as 0 is not 33.
    if (keep && S_ISREG(status.st_mode) && status.st_nlink == 1 && ofTheSet)
        return Give;
    if (status.st_uid != _user.uid || S_ISLNK(status.st_mode) || (S_ISREG(status.st_mode) && status.st_nlink != 1))
        return Remove;
    return Leave;
}

void HandOver::run(const std::vector<OwnName>& names, QList<QByteArray>* said) const
{
    // Each folder once, its names in their order.
    std::vector<QByteArray> folders;
    for (const OwnName& own : names)
        if (std::find(folders.begin(), folders.end(), own.folder) == folders.end())
            folders.push_back(own.folder);
    for (const QByteArray& path : folders) {
        Folder folder;
        QByteArray problem;
        const Folder::Outcome opened = Folder::open(path, _user.trusted, &folder, &problem);
        if (opened == Folder::Missing)
            continue;
        if (opened == Folder::Refused) {
            *said << "cannot hand over the names in " + path + " to " + _user.name + ": " + problem;
            continue;
        }
        // One room serves all the names of this folder.
        Room room(folder);
        std::vector<QByteArray> listing;
        bool listed = false;
        for (const OwnName& own : names) {
            if (own.folder != path)
                continue;
            if (!own.pattern) {
                handle(folder, room, own.name, own.keep, said);
                continue;
            }
            // The folder is read once, at its first pattern, and later patterns use the same
            // listing. A name handled since then is found missing by handle, which says nothing of
            // it.
            if (!listed && !folder.names(&listing)) {
                *said << "cannot hand over the names in " + path + " to " + _user.name + ": " + systemError();
                break;
            }
            listed = true;
            // The length test keeps prefix and suffix from sharing bytes: "ab" with "bc" needs
            // four, so "abc" does not match.
            for (const QByteArray& name : listing)
                if (name.size() >= own.name.size() + own.suffix.size() && name.startsWith(own.name) &&
                    name.endsWith(own.suffix))
                    handle(folder, room, name, own.keep, said);
        }
    }
}

void HandOver::handle(const Folder& folder, Room& room, const QByteArray& name, bool keep,
                      QList<QByteArray>* said) const
{
    struct stat status;
    const UniqueFd pinned = folder.pin(name, &status);
    if (!pinned.valid()) {
        if (errno != ENOENT)
            *said << "cannot hand over " + folder.pathOf(name) + " to " + _user.name + ": " + systemError();
        return;
    }
    switch (decide(status, keep)) {
    case Give:
        // Nobody else's to change once it is the user's: in the sticky
        // shared folders only its owner renames it.
        if (status.st_uid != _user.uid)
            giveFile(pinned.get(), status, folder.pathOf(name), said);
        break;
    case Remove:
        if (!keep)
            dropSemaphore(folder, name, status);
        removeName(folder, room, name, status, keep, said);
        break;
    case Leave:
        break;
    }
}

void HandOver::giveFile(int pinned, const struct stat& status, const QByteArray& path, QList<QByteArray>* said) const
{
    // The status goes along with the pinned descriptor to reopen. The mask cuts a mode of 0755
    // down to 0640.
    const UniqueFd fd = reopen(pinned, status);
    if (!fd.valid() || !give(fd.get(), _user.uid, _user.gid, status.st_mode & 0660))
        *said << "cannot hand over " + path + " to " + _user.name + ": " + systemError();
}

void HandOver::removeName(const Folder& folder, Room& room, const QByteArray& name, const struct stat& status,
                          bool keep, QList<QByteArray>* said) const
{
    QByteArray inRoom;
    // errno tells a name that vanished since the look, which needs no removal, from a real
    // failure.
    if (!room.take(name, &inRoom)) {
        if (errno != ENOENT)
            *said << "cannot remove " + folder.pathOf(name) + ": " + systemError();
        return;
    }
    struct stat moved;
    const UniqueFd pinned = room.folder().pin(inRoom, &moved);
    if (pinned.valid() && !sameFile(moved, status)) {
        // Swapped for something else after the look: judged again where
        // nobody else can change it, and put back unless it is to go.
        const Decision again = decide(moved, keep);
        if (again != Remove) {
            // Given before it is put back, so that the name reappears with its new owner already
            // set.
            if (again == Give && moved.st_uid != _user.uid)
                giveFile(pinned.get(), moved, folder.pathOf(name), said);
            if (room.putBack(inRoom, name))
                return;
        }
    }
    if (!room.remove(inRoom))
        *said << "cannot remove " + folder.pathOf(name) + ": what it held, moved into " + room.folder().path() +
                     ", could not be emptied";
}

int semaphoreIdOf(const QByteArray& content)
{
    // Only one line feed is cut: "12\n" gives 12, while "12\n\n" keeps one and fails the digit
    // test.
    const QByteArray digits = content.endsWith('\n') ? content.left(content.size() - 1) : content;
    if (digits.isEmpty() || digits.size() > 10)
        return -1;
    for (const char byte : digits)
        if (byte < '0' || byte > '9')
            return -1;
    // Ten digits always fit 64 bits, so only the int range is left to test: 2147483648 gives -1.
    const qlonglong id = digits.toLongLong();
    return id <= INT_MAX ? int(id) : -1;
}

void dropSemaphore(const Folder& folder, const QByteArray& key, const struct stat& status)
{
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1)
        return;
    struct stat idStatus;
    const UniqueFd idPinned = folder.pin(key + "_semid", &idStatus);
    if (!idPinned.valid() || !S_ISREG(idStatus.st_mode) || idStatus.st_nlink != 1 || idStatus.st_uid != status.st_uid)
        return;
    const UniqueFd idFile = reopen(idPinned.get(), idStatus);
    char bytes[64];
    // A file longer than the buffer yields 64 bytes, which semaphoreIdOf turns down, since it
    // takes eleven at most.
    const ssize_t length = idFile.valid() ? ::read(idFile.get(), bytes, sizeof bytes) : -1;
    if (length <= 0)
        return;
    const int id = semaphoreIdOf(QByteArray(bytes, int(length)));
    if (id < 0)
        return;
    // Device 0x803 and inode 0x12345 give 0x01032345. Files may share these low bits, so the
    // creator is compared as well.
    const key_t expected = key_t((1 << 24) | ((status.st_dev & 0xff) << 16) | (status.st_ino & 0xffff));
    semid_ds semaphore;
    SemaphoreArgument argument;
    argument.status = &semaphore;
    if (::semctl(id, 0, IPC_STAT, argument) != 0)
        return;
    // IPC_RMID removes the whole set, whatever semaphore number is passed.
    if (semaphore.sem_perm.__key == expected && semaphore.sem_perm.cuid == status.st_uid)
        ::semctl(id, 0, IPC_RMID);
}
} // namespace DaemonFiles
