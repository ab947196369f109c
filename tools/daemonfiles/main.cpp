// daemonfiles: what a control script asks before it starts a daemon of the
// installation.
//
//   daemonfiles names   --install <dir> --program <p> --pid-name <n> ...
//   daemonfiles prepare --install <dir> --program <p> --pid-name <n> --user <uid>:<gid>
//                       [--name <user>] [--owner <uid>] [--set "<uid> ..."] [--stopped <uid>]
//                       [--declared <program>=<uid>:<gid>]...
//   daemonfiles read-database <uid> <gid> <file>
//
// `names` writes, each ended by a NUL byte, the daemon's log file and the
// sockets it listens at once it runs, read from its settings as the daemon
// reads them. `prepare`, root's alone, first hands over what an earlier user
// of the daemon left at its names and gives its store (the folder's
// README.md tells the rules), then writes the same. `read-database` is what
// `prepare` starts to read a database it takes back from another user, as
// that user (OldFileReader.h).
// Exit status: 0 the start goes on; 1 it does not (one line on standard
// error says why); 2 a usage error.
#include "DaemonNames.h"
#include "DaemonStore.h"
#include "HandOver.h"
#include "KDebug.h"
#include "KException.h"
#include "OldFileReader.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QHash>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace DaemonFiles;

struct Arguments
{
    QByteArray command;
    QByteArray install;
    QByteArray program;
    QByteArray pidName;
    bool hasUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    QByteArray name;
    uid_t owner = 0;
    QList<uid_t> set;
    bool stopped = false;
    uid_t stoppedUid = 0;
    QHash<QByteArray, QPair<uid_t, gid_t>> declared;
};

void say(const QByteArray& line)
{
    const QByteArray text = line + '\n';
    if (::write(STDERR_FILENO, text.constData(), size_t(text.size())) < 0) {
        // Standard error is gone: nothing else can be said.
    }
}

bool number(const QByteArray& text, uint* value)
{
    bool ok = false;
    *value = text.toUInt(&ok);
    return ok && !text.startsWith('+') && !text.startsWith('-');
}

bool userAndGroup(const QByteArray& text, uid_t* uid, gid_t* gid)
{
    const int colon = text.indexOf(':');
    uint u = 0;
    uint g = 0;
    if (colon < 0 || !number(text.left(colon), &u) || !number(text.mid(colon + 1), &g))
        return false;
    *uid = u;
    *gid = g;
    return true;
}

/// The arguments, or the reason they are none.
bool parse(int argc, char** argv, Arguments* arguments, QByteArray* problem)
{
    if (argc < 2) {
        *problem = "no command";
        return false;
    }
    arguments->command = argv[1];
    if (arguments->command != "names" && arguments->command != "prepare") {
        *problem = "unknown command " + arguments->command;
        return false;
    }
    for (int i = 2; i < argc; ++i) {
        const QByteArray option = argv[i];
        if (i + 1 >= argc) {
            *problem = option + " needs a value";
            return false;
        }
        const QByteArray value = argv[++i];
        uint id = 0;
        bool ok = true;
        if (option == "--install") {
            arguments->install = value;
        } else if (option == "--program") {
            arguments->program = value;
        } else if (option == "--pid-name") {
            arguments->pidName = value;
        } else if (option == "--user") {
            ok = arguments->hasUser = userAndGroup(value, &arguments->uid, &arguments->gid);
        } else if (option == "--name") {
            arguments->name = value;
        } else if (option == "--owner") {
            ok = number(value, &id);
            arguments->owner = id;
        } else if (option == "--set") {
            for (const QByteArray& member : value.simplified().split(' ')) {
                if (member.isEmpty())
                    continue;
                ok = ok && number(member, &id);
                arguments->set << id;
            }
        } else if (option == "--stopped") {
            ok = arguments->stopped = number(value, &id);
            arguments->stoppedUid = id;
        } else if (option == "--declared") {
            const int equals = value.indexOf('=');
            uid_t uid = 0;
            gid_t gid = 0;
            ok = equals > 0 && userAndGroup(value.mid(equals + 1), &uid, &gid);
            arguments->declared.insert(value.left(equals), qMakePair(uid, gid));
        } else {
            *problem = "unknown option " + option;
            return false;
        }
        if (!ok) {
            *problem = option + " " + value + " is not a value it takes";
            return false;
        }
    }
    if (arguments->install.isEmpty() || arguments->program.isEmpty() || arguments->pidName.isEmpty() ||
        (arguments->command == "prepare" && !arguments->hasUser)) {
        *problem = "--install, --program, --pid-name (and for prepare --user) are needed";
        return false;
    }
    return true;
}

/// Root's part of a start: the hand-over, then the store. False when the
/// start does not go on.
bool prepare(const Arguments& arguments, const Settings& settings, const DaemonNames& names)
{
    DaemonUser user;
    user.uid = arguments.uid;
    user.gid = arguments.gid;
    user.name = arguments.name.isEmpty() ? QByteArray::number(arguments.uid) : arguments.name;
    user.set = arguments.set;
    user.stopped = arguments.stopped;
    user.stoppedUid = arguments.stoppedUid;
    user.trusted.owner = arguments.owner;
    QList<QByteArray> said;
    HandOver(user).run(names.own, &said);

    StoreUsers users;
    users.program = arguments.program;
    users.uid = arguments.uid;
    users.gid = arguments.gid;
    users.name = arguments.name;
    users.owner = arguments.owner;
    struct stat etc;
    users.group = ::stat((arguments.install + "/etc").constData(), &etc) == 0 ? etc.st_gid : 0;
    users.webUid = settings.httpdUid;
    users.webGid = settings.httpdGid;
    for (auto it = arguments.declared.constBegin(); it != arguments.declared.constEnd(); ++it)
        users.declared.insert(it.key(), it.value().first);
    if (arguments.declared.contains("eventd")) {
        users.eventdDeclared = true;
        users.eventdGid = arguments.declared.value("eventd").second;
    }
    // Its own program reads what it takes back: started through the link
    // the kernel keeps to the file this process runs, which a program
    // replaced at its name meanwhile (an upgrade in place) leaves as it is.
    DaemonStore store(users, arguments.install, names.storeDir, "/proc/self/exe");
    const bool given = store.give(&said);
    for (const QByteArray& line : said)
        say(line);
    return given;
}
} // namespace

int main(int argc, char** argv)
{
    // Nothing of the prepare's: a process of its own for each read.
    if (argc >= 2 && QByteArray(argv[1]) == "read-database")
        return DaemonFiles::readDatabaseCommand(argc, argv);
    // A reader that ends early closes its pipe: said by the write's error.
    ::signal(SIGPIPE, SIG_IGN);
    // Text and paths decoded as the daemons decode them (their locale).
    const QCoreApplication application(argc, argv);
    // Whatever is made here is root's alone until it is given.
    ::umask(077);
    // The libraries' own notes (an ini line they skip) are the daemon's to say.
    KDebug::setDebugLevel(KDebug::STDERR, KDebug::KERROR);
    Arguments arguments;
    QByteArray problem;
    if (!parse(argc, argv, &arguments, &problem)) {
        say("daemonfiles: " + problem);
        say("usage: daemonfiles names|prepare --install <dir> --program <program> --pid-name <name> "
            "[--user <uid>:<gid>] [--name <user>] [--owner <uid>] [--set \"<uid> ...\"] [--stopped <uid>] "
            "[--declared <program>=<uid>:<gid>]...");
        return 2;
    }
    if (arguments.command == "prepare" && ::geteuid() != 0) {
        say("daemonfiles: prepare is root's");
        return 2;
    }
    Settings settings;
    try {
        settings = readSettings(QFile::decodeName(arguments.install), arguments.program);
    } catch (const KException& e) {
        say("cannot start " + arguments.program + ": its settings cannot be read: " + QByteArray(e.what()));
        return 1;
    }
    const DaemonNames names = daemonNames(arguments.program, arguments.pidName, settings);
    if (arguments.command == "prepare" && !prepare(arguments, settings, names))
        return 1;
    QByteArray out = names.logFile + '\0';
    for (const QByteArray& socket : names.sockets)
        out += socket + '\0';
    return std::fwrite(out.constData(), 1, size_t(out.size()), stdout) == size_t(out.size()) && std::fflush(stdout) == 0
               ? 0
               : 1;
}
