// storeread [--web-server=<uid>:<gid>] <request> <database file> [words...]:
// one request of the node agent (NCAStoreReadRequests) on one database whose
// content another user writes (another user's store, a file of another
// user's, a file the web server's user may write), its answer on standard
// output (NCAStoreReadAnswer). The agent starts it for each such read, so
// that whatever that user put in the file (a view that never ends, a
// shared-memory file it shrinks under the reader, a corrupt page) costs this
// process and nothing of the agent's.
#include "KDbStoreVfs.h"
#include "KFileUtils.h"
#include "KReaderProcess.h"
#include "KovoServerInfo.h"
#include "NCAStoreReadAnswer.h"
#include "NCAStoreReadDb.h"
#include "NCAStoreReadUser.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
std::string folderOf(const std::string& file)
{
    const size_t slash = file.rfind('/');
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

/// The folder as it is, or, when it is a link of this process's user in a
/// folder that no other user may change (a folder of the layout that root
/// placed elsewhere with a link, var/db say), the folder it leads to: no
/// other user chose where that link leads.
bool folderStatus(const std::string& folder, struct stat& info)
{
    if (::lstat(folder.c_str(), &info) != 0)
        return false;
    if (!S_ISLNK(info.st_mode))
        return true;
    const uid_t self = ::geteuid();
    struct stat parent;
    return info.st_uid == self && ::stat(folderOf(folder).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) &&
           parent.st_uid == self && (parent.st_mode & 0022) == 0 && ::stat(folder.c_str(), &info) == 0;
}

/// Whose data the database is: the user of its folder when that is not the
/// caller (a daemon's store folder); else the web server's user for a file
/// that user may write (NCAStoreReadUser), whoever owns it; else the file's
/// own user (a database of another user's in a folder of the caller's, or in
/// a database directory that only its user may change: the web server's
/// per-URL statistics in that of an installation of a user's own).
struct Owner
{
    uid_t uid = 0;
    /// The group to have; the user's own when not set.
    bool hasGroup = false;
    gid_t gid = 0;
    bool storeFolder = false;
    std::string failure;
};

Owner ownerOf(const std::string& file, const NCAStoreReadUser::WebServer& web)
{
    Owner owner;
    if (file.empty() || file[0] != '/') {
        owner.failure = file + " is not an absolute path";
        return owner;
    }
    const std::string folder = folderOf(file);
    struct stat info;
    if (!folderStatus(folder, info) || !S_ISDIR(info.st_mode)) {
        owner.failure = folder + " is not a directory";
        return owner;
    }
    struct stat fileInfo;
    const bool there = ::lstat(file.c_str(), &fileInfo) == 0;
    const int error = errno;
    // Outside a daemon's store folder (the database directory) a plain file
    // of another user than the folder's, in a folder that only the folder's
    // user may change, is its own user's.
    const bool ownFile = there && S_ISREG(fileInfo.st_mode) && fileInfo.st_uid != info.st_uid &&
                         (info.st_mode & 0022) == 0 &&
                         !KovoServerInfo::isAnotherUsersStore(QString::fromStdString(file));
    if (info.st_uid != ::geteuid() && !ownFile) {
        owner.uid = info.st_uid;
        owner.storeFolder = true;
        return owner;
    }
    if (!there)
        owner.failure = file + ": " + std::strerror(error);
    else if (!S_ISREG(fileInfo.st_mode))
        owner.failure = file + " is not a plain file";
    owner.uid = fileInfo.st_uid;
    if (there && NCAStoreReadUser::webServerMayWrite(fileInfo, web)) {
        owner.uid = web.uid;
        owner.hasGroup = true;
        owner.gid = web.gid;
    }
    return owner;
}

/// Started by root, the reader becomes the user whose data it is (that
/// user's own group, no other) before it opens anything: the file is parsed
/// with that user's rights only, and a write changes only what that user
/// could. Another caller keeps its own rights. Empty, or why it could not.
std::string becomeTheOwner(const std::string& file, const Owner& owner)
{
    if (::geteuid() != 0)
        return std::string();
    if (owner.uid == 0)
        return file + " is root's: only another user's data is read here";
    const passwd* user = owner.hasGroup ? nullptr : ::getpwuid(owner.uid);
    if (user == nullptr && !owner.hasGroup)
        return "the user " + std::to_string(owner.uid) + " of " + file + " has no entry in the user database";
    const uid_t uid = owner.uid;
    const gid_t gid = owner.hasGroup ? owner.gid : user->pw_gid;
    const int error = KReaderProcess::become(uid, gid);
    if (error > 0)
        return "cannot become the user " + std::to_string(uid) + " of " + file + ": " + std::strerror(error);
    if (error != 0)
        return "cannot become the user " + std::to_string(uid) + " of " + file;
    return std::string();
}

} // namespace

int main(int argc, char** argv)
{
    // Beyond the deadline of SQLite's own: the agent kills the reader at 5 s.
    KReaderProcess::limit();
    std::vector<std::string> request(argv + 1, argv + argc);
    NCAStoreReadUser::WebServer web;
    const bool namesWebServer = !request.empty() && request[0].compare(0, 2, "--") == 0;
    const bool webServerRead = namesWebServer && NCAStoreReadUser::readOption(request[0], web);
    if (namesWebServer)
        request.erase(request.begin());
    NCAStoreReadAnswer::Answer answer;
    if (request.size() < 2 || (namesWebServer && !webServerRead)) {
        answer.reason = "usage: storeread [--web-server=<uid>:<gid>] <request> <database file> [words...]";
    } else {
        const Owner owner = ownerOf(request[1], web);
        answer.reason = owner.failure.empty() ? becomeTheOwner(request[1], owner) : owner.failure;
        if (answer.reason.empty()) {
            // In a store folder that user may put anything at any name: the
            // store's VFS opens only its plain files there.
            if (!owner.storeFolder || KDbStoreVfs::install())
                answer = NCAStoreReadDb::run(request, owner.storeFolder);
            else
                answer.reason = "SQLite lacks what the store's reader needs";
        }
    }
    std::string text = NCAStoreReadAnswer::write(answer);
    if (text.empty()) {
        answer = NCAStoreReadAnswer::Answer();
        text = NCAStoreReadAnswer::error("the rows do not fit the answer's form");
    }
    if (!KFileUtils::writeFully(STDOUT_FILENO, text.data(), text.size()))
        return 2;
    return answer.ok ? NCAStoreReadAnswer::ExitOk : NCAStoreReadAnswer::ExitError;
}
