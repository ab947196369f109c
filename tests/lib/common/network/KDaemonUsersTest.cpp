// The declaration of the users the daemons run as, read by the daemons'
// reader and by the control scripts' shell functions: one table of files,
// and in every row both readers hand the same answers (each program's user
// and set, the reason a file is invalid) whatever the locale.
#include "KDaemonUsers.h"
#include "KDaemonUsersTesting.h"

#include "ForkedChild.h"
#include "HostScript.h"
#include "OtherUserLocks.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char* const File = "etc/kovo_daemon_users.conf";

/// What one reader says of every program: "<program> <set> | <user> | <rc>"
/// lines, then the reasons given.
struct Answers
{
    QStringList lines;
    QStringList reasons;
};

QString joined(const QVector<uid_t>& uids)
{
    QStringList texts;
    for (uid_t uid : uids)
        texts << QString::number(uid);
    return texts.join(QLatin1Char(' '));
}

Answers ofTheDaemons(const QString& installDir)
{
    Answers answers;
    const KDaemonUsers::Declaration declaration =
        KDaemonUsers::read(installDir + QStringLiteral("/etc"));
    for (int i = 0; i < KDaemonPeer::ProgramCount; ++i) {
        const auto program = KDaemonPeer::Program(i);
        const KDaemonUsers::User user = declaration.user(program);
        const QString userText = user.uid == uid_t(-1) ? QString()
                                                        : QStringLiteral("%1 %2 %3").arg(QString::number(user.uid),
                                                                                         QString::number(user.gid),
                                                                                         user.name);
        answers.lines << QStringLiteral("%1 %2 | %3 | %4")
                             .arg(QLatin1String(KDaemonPeer::programName(program)), joined(declaration.set(program)),
                                  userText, declaration.isValid() ? QStringLiteral("0") : QStringLiteral("1"));
    }
    if (!declaration.isValid())
        answers.reasons << declaration.problem;
    return answers;
}

/// ofTheDaemons as `user` reads: in a child of that user.
Answers ofTheDaemonsAs(const passwd* user, const QString& installDir)
{
    if (!user)
        return ofTheDaemons(installDir);
    const ForkedChild::Result child = ForkedChild::run(
        [&]() {
            if (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0)
                return 99;
            const Answers answers = ofTheDaemons(installDir);
            std::printf("%s\n--\n%s", answers.lines.join(QLatin1Char('\n')).toLatin1().constData(),
                        answers.reasons.join(QLatin1Char('\n')).toLatin1().constData());
            return 0;
        },
        60000);
    Answers answers;
    const QStringList parts = QString::fromLatin1(child.out).split(QStringLiteral("\n--\n"));
    if (child.exitCode != 0 || parts.size() != 2) {
        answers.lines << QStringLiteral("the reader's child failed: ") + QString::fromLocal8Bit(child.err);
        return answers;
    }
    answers.lines = parts.at(0).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    answers.reasons = parts.at(1).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return answers;
}

/// What the control scripts' functions say, run by `user` (null: this
/// process's user).
Answers ofTheScripts(const QString& installDir, const QByteArray& lang, const passwd* user = nullptr)
{
    Answers answers;
    QProcess bash;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LC_ALL"));
    environment.remove(QStringLiteral("LC_CTYPE"));
    environment.insert(QStringLiteral("LANG"), QString::fromLatin1(lang));
    bash.setProcessEnvironment(environment);
    QStringList as;
    if (user)
        as << QStringLiteral("--reuid=%1").arg(user->pw_uid) << QStringLiteral("--regid=%1").arg(user->pw_gid)
           << QStringLiteral("--clear-groups") << QStringLiteral("--") << QStringLiteral("bash");
    bash.start(user ? QStringLiteral("setpriv") : QStringLiteral("bash"),
               as + QStringList{QStringLiteral("-c"),
                                // Each program on a reading of its own, as a command
                                // reads it: its set, root first, and the user it runs
                                // as (none for an invalid file).
                                QStringLiteral(". \"$1/share/daemon_users.sh\" || exit 9\n"
                                               "for p in nca apd taskd eventd statsd sessd; do\n"
                                               "  rc=0 user=\n"
                                               "  daemon_users_read \"$1\" || rc=1\n"
                                               "  daemon_users_of $p\n"
                                               "  set=${DAEMON_USERS_SET# }\n"
                                               "  if [ $rc = 0 ]; then\n"
                                               "    user=$DAEMON_USERS_DECLARED\n"
                                               "    [ -n \"$user\" ] || user=$(daemon_users_owner_user)\n"
                                               "  fi\n"
                                               "  echo \"$p ${set% } | $user | $rc\"\n"
                                               "done\n"),
                                QStringLiteral("bash"), installDir});
    if (!bash.waitForFinished(60000) || bash.exitStatus() != QProcess::NormalExit || bash.exitCode() != 0) {
        bash.kill();
        bash.waitForFinished(10000);
        answers.lines << QStringLiteral("the shell failed: ") + QString::fromLocal8Bit(bash.readAllStandardError());
        return answers;
    }
    answers.lines = QString::fromLatin1(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    answers.reasons = QString::fromLatin1(bash.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One reason per program, all the same.
    answers.reasons.removeDuplicates();
    return answers;
}

void setMode(const QString& path, uid_t uid, mode_t mode)
{
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid, gid_t(-1)), 0) << path.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}
} // namespace

TEST(KDaemonUsersTest, BothReadersHandTheSameAnswersForEveryFile)
{
    const passwd* entry = ::getpwnam("www-data");
    if (!OtherUserProcess::isPossible() || !entry)
        GTEST_SKIP() << "needs root (to give files to other users) and the web server's user www-data";
    // A copy: every reading of the user database reuses the entry's memory.
    const passwd webUser = *entry;
    const passwd* const web = &webUser;
    const QString www = QString::number(web->pw_uid);
    const QString wwwUser = QStringLiteral("%1 %2 www-data").arg(www, QString::number(web->pw_gid));
    using Prepare = std::function<void(const TestInstallation&)>;
    const auto write = [](const QByteArray& content) {
        return Prepare([content](const TestInstallation& i) {
            i.writeFile(QLatin1String(File), content);
            setMode(i.path(QLatin1String(File)), 0, 0644);
        });
    };
    const QByteArray longName(33, 'a');
    const struct
    {
        const char* what;
        Prepare prepare;
        const char* taskdSet;           // null: the file is invalid (root and the owner only)
        const char* reason;             // a part of the reason, for an invalid file
        const passwd* reader = nullptr; // who reads (null: root)
        const char* ending = nullptr;   // how the reason ends, %f for the file's path
    } cases[] = {
        {"no file: every daemon runs as the owner", [](const TestInstallation&) {}, "0", nullptr},
        {"an empty file", write(""), "0", nullptr},
        {"taskd declared for the web server's user, comments and empty lines around",
         write("# who runs what\n\n#taskd=nobody\ntaskd=www-data\n\n"), "0 33", nullptr},
        {"the last line without its LF", write("eventd=nobody\ntaskd=www-data"), "0 33", nullptr},
        {"every program declared",
         write("nca=root\napd=www-data\ntaskd=www-data\neventd=nobody\nstatsd=root\nsessd=nobody\n"), "0 33", nullptr},
        {"a space after the name", write("taskd=www-data \n"), nullptr, "line 1: no spaces are allowed"},
        {"a space around the sign", write("# x\ntaskd = www-data\n"), nullptr, "line 2: no spaces are allowed"},
        {"a line of spaces", write("taskd=www-data\n  \n"), nullptr, "line 2: no spaces are allowed"},
        {"a tab", write("taskd=\twww-data\n"), nullptr, "line 1: a byte that is not printable ASCII"},
        {"a CR LF line end", write("taskd=www-data\r\n"), nullptr,
         "line 1: a carriage return (the file has CRLF line ends: save it with LF line ends)"},
        {"CR LF line ends throughout, a comment first", write("# who runs what\r\ntaskd=www-data\r\n"), nullptr,
         "line 1: a carriage return (the file has CRLF line ends"},
        {"a CR ending the last line, without its LF", write("taskd=www-data\neventd=nobody\r"), nullptr,
         "line 2: a carriage return (the file has CRLF line ends"},
        {"a CR inside a line", write("taskd=www\r-data\n"), nullptr, "line 1: a byte that is not printable ASCII"},
        {"a tab before a CR LF line end", write("taskd=\twww-data\r\n"), nullptr,
         "line 1: a byte that is not printable ASCII"},
        {"a Latin-1 byte in a comment", write("# caf\xe9\ntaskd=www-data\n"), nullptr,
         "line 1: a byte that is not printable ASCII"},
        {"a UTF-8 character in a name", write("taskd=www-data\neventd=caf\xc3\xa9\n"), nullptr,
         "line 2: a byte that is not printable ASCII"},
        {"a NUL", write(QByteArray("taskd=www-data\n#\0\n", 18)), nullptr,
         "line 2: a byte that is not printable ASCII"},
        {"a line that is no declaration", write("taskd\n"), nullptr, "line 1: not <program>=<user>"},
        {"an unknown program", write("taskd=www-data\nhttpd=www-data\n"), nullptr,
         "line 2: \"httpd\" is not a program of the installation"},
        {"a program in capitals", write("TASKD=www-data\n"), nullptr, "\"TASKD\" is not a program"},
        {"a program twice", write("taskd=www-data\neventd=nobody\ntaskd=nobody\n"), nullptr,
         "line 3: taskd is declared twice (first on line 1)"},
        {"a program twice, for one user", write("taskd=www-data\ntaskd=www-data\n"), nullptr, "declared twice"},
        {"an unknown user", write("taskd=no-such-user-here\n"), nullptr,
         "line 1: no user \"no-such-user-here\" is known"},
        {"a uid for a name", write("taskd=33\n"), nullptr, "line 1: \"33\" is not a user name"},
        {"a name in capitals", write("taskd=WWW-data\n"), nullptr, "\"WWW-data\" is not a user name"},
        {"an empty name", write("taskd=\n"), nullptr, "line 1: \"\" is not a user name"},
        {"a name too long", write("taskd=" + longName + "\n"), nullptr, "is not a user name"},
        {"a second sign", write("taskd=www-data=x\n"), nullptr, "\"www-data=x\" is not a user name"},
        {"a file too long", write("taskd=www-data\n#" + QByteArray(65536, 'x') + "\n"), nullptr,
         "it is larger than 65536 bytes"},
        {"a file of exactly 65536 bytes", write("taskd=www-data\n#" + QByteArray(65536 - 17, 'x') + "\n"), "0 33",
         nullptr},
        {"a symbolic link to a file of root's",
         [](const TestInstallation& i) {
             i.writeFile(QStringLiteral("share/users.conf"), "taskd=www-data\n");
             ASSERT_TRUE(QFile::link(i.path(QStringLiteral("share/users.conf")), i.path(QLatin1String(File))));
         },
         nullptr, "it is not a plain file"},
        {"a directory at the name",
         [](const TestInstallation& i) { ASSERT_TRUE(QDir().mkpath(i.path(QLatin1String(File)))); }, nullptr,
         "it is not a plain file"},
        {"a second hard link",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             ASSERT_EQ(::link(QFile::encodeName(i.path(QLatin1String(File))).constData(),
                              QFile::encodeName(i.path(QStringLiteral("tmp/users.conf"))).constData()),
                       0);
         },
         nullptr, "may be changed by users other than root and the installation's owner", nullptr, "it may be changed by users other than root and the installation's owner"},
        // Where the mode alone is wrong, the reason says how to set it right.
        {"a file the group can write",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QLatin1String(File)), 0, 0664);
         },
         nullptr, "may be changed by users other than root and the installation's owner", nullptr, "it may be changed by users other than root and the installation's owner (chmod 0644 %f)"},
        {"a file others can write",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QLatin1String(File)), 0, 0646);
         },
         nullptr, "may be changed by users other than root", nullptr, "it may be changed by users other than root and the installation's owner (chmod 0644 %f)"},
        {"a file of the owner's the group can write, in an installation of another user's",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QStringLiteral("etc")), OtherUserProcess::Uid, 0755);
             setMode(i.path(QLatin1String(File)), OtherUserProcess::Uid, 0620);
         },
         nullptr, "may be changed by users other than root", nullptr, "it may be changed by users other than root and the installation's owner (chmod 0644 %f)"},
        {"a file of the web server's user",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QLatin1String(File)), web->pw_uid, 0644);
         },
         nullptr, "may be changed by users other than root", nullptr, "it may be changed by users other than root and the installation's owner"},
        {"a file of the web server's user the group can write",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QLatin1String(File)), web->pw_uid, 0664);
         },
         nullptr, "may be changed by users other than root", nullptr, "it may be changed by users other than root and the installation's owner"},
        {"a second hard link to a file the group can write",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QLatin1String(File)), 0, 0666);
             ASSERT_EQ(::link(QFile::encodeName(i.path(QLatin1String(File))).constData(),
                              QFile::encodeName(i.path(QStringLiteral("tmp/users.conf"))).constData()),
                       0);
         },
         nullptr, "may be changed by users other than root", nullptr, "it may be changed by users other than root and the installation's owner"},
        {"a group-writable etc/ changes nothing by itself",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QStringLiteral("etc")), 0, 0775);
         },
         "0 33", nullptr},
        {"an installation of another user's, whose own file declares taskd",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QStringLiteral("etc")), OtherUserProcess::Uid, 0755);
             setMode(i.path(QLatin1String(File)), OtherUserProcess::Uid, 0644);
         },
         "0 65534 33", nullptr},
        {"an installation of another user's, nothing declared",
         [&](const TestInstallation& i) { setMode(i.path(QStringLiteral("etc")), OtherUserProcess::Uid, 0755); },
         "0 65534", nullptr},
        {"an installation of another user's, with its invalid file",
         [&](const TestInstallation& i) {
             write("taskd=www-data \n")(i);
             setMode(i.path(QStringLiteral("etc")), OtherUserProcess::Uid, 0755);
         },
         nullptr, "no spaces are allowed"},
        {"a linked etc/, as to a configuration folder elsewhere",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             ASSERT_TRUE(QDir().rename(i.path(QStringLiteral("etc")), i.path(QStringLiteral("var/etc.real"))));
             ASSERT_TRUE(QFile::link(i.path(QStringLiteral("var/etc.real")), i.path(QStringLiteral("etc"))));
         },
         "0 33", nullptr},
        {"a linked etc/ of another user's",
         [&](const TestInstallation& i) {
             write("eventd=www-data\ntaskd=www-data\n")(i);
             ASSERT_TRUE(QDir().rename(i.path(QStringLiteral("etc")), i.path(QStringLiteral("var/etc.real"))));
             setMode(i.path(QStringLiteral("var/etc.real")), OtherUserProcess::Uid, 0755);
             ASSERT_TRUE(QFile::link(i.path(QStringLiteral("var/etc.real")), i.path(QStringLiteral("etc"))));
         },
         "0 65534 33", nullptr},
        {"no etc/ at all",
         [](const TestInstallation& i) { ASSERT_TRUE(QDir(i.path(QStringLiteral("etc"))).removeRecursively()); },
         nullptr, "etc is not a directory"},
        // What a worker of the web server's user reads: behind an etc/ it
        // cannot search, whatever lies there cannot be looked at, which is no
        // missing file.
        {"a valid file, read by the web server's user", write("taskd=www-data\n"), "0 33", nullptr, web},
        {"a valid file in an etc/ of mode 0700, read by the web server's user",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QStringLiteral("etc")), 0, 0700);
         },
         nullptr, "it cannot be read", web},
        {"no file in an etc/ of mode 0700, read by the web server's user",
         [&](const TestInstallation& i) { setMode(i.path(QStringLiteral("etc")), 0, 0700); }, nullptr,
         "it cannot be read", web},
        {"an invalid file in an etc/ of mode 0700, read by the web server's user",
         [&](const TestInstallation& i) {
             write("taskd=www-data \n")(i);
             setMode(i.path(QStringLiteral("etc")), 0, 0700);
         },
         nullptr, "it cannot be read", web},
        {"a valid file in an etc/ of mode 0711, read by the web server's user",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QStringLiteral("etc")), 0, 0711);
         },
         "0 33", nullptr, web},
        {"no file in an etc/ of mode 0711, read by the web server's user",
         [&](const TestInstallation& i) { setMode(i.path(QStringLiteral("etc")), 0, 0711); }, "0", nullptr, web},
        {"a file only root may read in an etc/ of mode 0711, read by the web server's user",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QLatin1String(File)), 0, 0600);
             setMode(i.path(QStringLiteral("etc")), 0, 0711);
         },
         nullptr, "it cannot be read", web},
        {"a CR LF line end, read by the web server's user", write("taskd=www-data\r\n"), nullptr,
         "line 1: a carriage return", web},
    };
    const QByteArray savedLang = qgetenv("LANG");
    const auto restore = qScopeGuard([&] {
        qputenv("LANG", savedLang);
        std::setlocale(LC_ALL, "C");
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestInstallation install;
        ASSERT_TRUE(install.isValid());
        // Another user reaches the tree, and the scripts in it.
        ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
        c.prepare(install);
        if (::testing::Test::HasFatalFailure())
            return;
        for (const QByteArray& lang : {QByteArray("C.UTF-8"), QByteArray("C")}) {
            SCOPED_TRACE(lang.constData());
            qputenv("LANG", lang);
            std::setlocale(LC_ALL, "");
            const Answers daemons = ofTheDaemonsAs(c.reader, install.root());
            const Answers scripts = ofTheScripts(install.root(), lang, c.reader);
            EXPECT_EQ(scripts.lines.join(QLatin1Char('\n')).toStdString(),
                      daemons.lines.join(QLatin1Char('\n')).toStdString());
            EXPECT_EQ(scripts.reasons, daemons.reasons);
            ASSERT_EQ(daemons.lines.size(), int(KDaemonPeer::ProgramCount));
            const QString taskd = daemons.lines.at(KDaemonPeer::Taskd);
            if (c.taskdSet) {
                EXPECT_TRUE(taskd.startsWith(QStringLiteral("taskd %1 |").arg(QLatin1String(c.taskdSet))))
                    << taskd.toStdString();
                EXPECT_TRUE(daemons.reasons.isEmpty()) << daemons.reasons.join(QLatin1Char('\n')).toStdString();
            } else {
                ASSERT_EQ(daemons.reasons.size(), 1);
                // One line: the file, then why.
                EXPECT_TRUE(daemons.reasons.first().startsWith(install.path(QLatin1String(File)) +
                                                               QStringLiteral(": ")))
                    << daemons.reasons.first().toStdString();
                EXPECT_TRUE(daemons.reasons.first().contains(QLatin1String(c.reason)))
                    << daemons.reasons.first().toStdString();
                if (c.ending) {
                    EXPECT_TRUE(daemons.reasons.first().endsWith(
                        QString::fromLatin1(c.ending).replace(QLatin1String("%f"), install.path(QLatin1String(File)))))
                        << daemons.reasons.first().toStdString();
                }
                EXPECT_TRUE(taskd.endsWith(QStringLiteral("|  | 1"))) << taskd.toStdString();
            }
        }
    }
    // The user a declared daemon runs as, with that user's group.
    TestInstallation install;
    write("taskd=www-data\n")(install);
    EXPECT_EQ(ofTheDaemons(install.root()).lines.at(KDaemonPeer::Taskd),
              QStringLiteral("taskd 0 %1 | %2 | 0").arg(www, wwwUser));
    EXPECT_EQ(ofTheDaemons(install.root()).lines.at(KDaemonPeer::Eventd), QStringLiteral("eventd 0 | 0 0 root | 0"));
}

namespace
{
/// The clock the reader counts its second on, moved by the tests alone.
std::atomic<qint64> s_now{1000000000000};
qint64 testClock()
{
    return s_now.load();
}
const qint64 Second = 1000000000;

/// The reader on the tests' clock while the object lives; nothing taken
/// after it.
struct StoppedClock
{
    StoppedClock() { KDaemonUsersTesting::setClock(testClock); }
    ~StoppedClock()
    {
        KDaemonUsersTesting::setClock(nullptr);
        KDaemonUsers::take(QString());
    }
};

/// Sets a file's modification time an hour back: a rewrite of the same size
/// then shows in its time, however soon it comes.
void age(const QString& path)
{
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

/// Writes `content` as a new file renamed over `path`.
void replace(const QString& path, const QByteArray& content)
{
    QFile file(path + QStringLiteral(".new"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
    file.close();
    ASSERT_EQ(::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()), 0);
}
} // namespace

// A process takes the declaration once and keeps it as the file is; every
// check then asks the stored answer, root always in the set, and nothing but
// root with none taken.
TEST(KDaemonUsersTest, TheDeclarationTakenIsTheOneEveryCheckAsks)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OtherUserProcess::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const StoppedClock clock;
    EXPECT_EQ(KDaemonUsers::take(QString()), QString());
    EXPECT_TRUE(KDaemonUsers::inSet(0, KDaemonPeer::Taskd));
    EXPECT_FALSE(KDaemonUsers::inSet(web->pw_uid, KDaemonPeer::Taskd));
    EXPECT_FALSE(KDaemonUsers::inSet(uid_t(-1), KDaemonPeer::Taskd));

    TestInstallation install;
    install.writeFile(QLatin1String(File), "taskd=www-data\n");
    setMode(install.path(QStringLiteral("etc")), OtherUserProcess::Uid, 0755);
    const QString etc = install.path(QStringLiteral("etc"));
    EXPECT_EQ(KDaemonUsers::take(etc), QString());
    EXPECT_TRUE(KDaemonUsers::inSet(web->pw_uid, KDaemonPeer::Taskd));
    EXPECT_FALSE(KDaemonUsers::inSet(web->pw_uid, KDaemonPeer::Eventd));
    EXPECT_TRUE(KDaemonUsers::inSet(OtherUserProcess::Uid, KDaemonPeer::Eventd));
    EXPECT_EQ(KDaemonUsers::taken().owner, uid_t(OtherUserProcess::Uid));

    // Taken again, the same etc/ is read again only once a second has gone.
    const quint64 readings = KDaemonUsersTesting::readings();
    install.writeFile(QLatin1String(File), "taskd=www-data \n");
    EXPECT_EQ(KDaemonUsers::take(etc), QString());
    EXPECT_TRUE(KDaemonUsers::inSet(web->pw_uid, KDaemonPeer::Taskd));
    EXPECT_EQ(KDaemonUsersTesting::readings(), readings);
    s_now += Second;
    EXPECT_EQ(KDaemonUsers::take(etc),
              install.path(QLatin1String(File)) + QStringLiteral(": line 1: no spaces are allowed"));
    EXPECT_FALSE(KDaemonUsers::inSet(web->pw_uid, KDaemonPeer::Taskd));
    EXPECT_EQ(KDaemonUsersTesting::readings(), readings + 1);

    // Another installation's is read; an invalid one leaves root and the owner.
    TestInstallation second;
    second.writeFile(QLatin1String(File), "taskd=www-data \n");
    const QString problem = KDaemonUsers::take(second.path(QStringLiteral("etc")));
    EXPECT_EQ(problem, second.path(QLatin1String(File)) + QStringLiteral(": line 1: no spaces are allowed"));
    EXPECT_FALSE(KDaemonUsers::inSet(web->pw_uid, KDaemonPeer::Taskd));
    EXPECT_TRUE(KDaemonUsers::inSet(0, KDaemonPeer::Taskd));
    EXPECT_FALSE(KDaemonUsers::inSet(OtherUserProcess::Uid, KDaemonPeer::Taskd));
}

// A declaration root changes is the one every check asks a second after the
// last look at most, and not before: each change the look finds is read
// once, and a look that finds nothing changed reads nothing. A removed file
// declares nothing; an invalid one leaves root and the owner.
TEST(KDaemonUsersTest, AChangedDeclarationIsReadAtTheNextLookAndNotBefore)
{
    const passwd* entry = ::getpwnam("www-data");
    if (!OtherUserProcess::isPossible() || !entry)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const uid_t www = entry->pw_uid;
    const uid_t other = OtherUserProcess::Uid;
    using Change = std::function<void(const TestInstallation&)>;
    const struct
    {
        const char* what;
        const char* before; // the file at the start; null for none
        Change change;
        uid_t uid;           // a user whose place in taskd's set the change turns over
        bool admittedAfter;  // whether the user is in it after the change
        uid_t ownerAfter;    // the owner then
        const char* problem; // a part of the problem then; null for none
    } cases[] = {
        {"a line rewritten in place, to the same size", "taskd=www-data\n",
         [](const TestInstallation& i) { i.writeFile(QLatin1String(File), "sessd=www-data\n"); }, www, false, 0,
         nullptr},
        {"a new file renamed over it", "eventd=nobody\n",
         [](const TestInstallation& i) { replace(i.path(QLatin1String(File)), "eventd=nobody\ntaskd=www-data\n"); },
         www, true, 0, nullptr},
        {"the file removed", "taskd=www-data\n",
         [](const TestInstallation& i) { ASSERT_TRUE(QFile::remove(i.path(QLatin1String(File)))); }, www, false, 0,
         nullptr},
        {"a file where there was none", nullptr,
         [](const TestInstallation& i) {
             i.writeFile(QLatin1String(File), "taskd=www-data\n");
             setMode(i.path(QLatin1String(File)), 0, 0644);
         },
         www, true, 0, nullptr},
        {"a line made invalid", "taskd=www-data\n",
         [](const TestInstallation& i) { i.writeFile(QLatin1String(File), "taskd=www-data \n"); }, www, false, 0,
         "line 1: no spaces are allowed"},
        {"the file made writable by its group", "taskd=www-data\n",
         [](const TestInstallation& i) { setMode(i.path(QLatin1String(File)), 0, 0664); }, www, false, 0,
         "may be changed by users other than root"},
        {"etc/ given to another user", "taskd=www-data\n",
         [](const TestInstallation& i) { setMode(i.path(QStringLiteral("etc")), OtherUserProcess::Uid, 0755); }, other,
         true, other, nullptr},
    };
    const StoppedClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestInstallation install;
        ASSERT_TRUE(install.isValid());
        if (c.before) {
            install.writeFile(QLatin1String(File), c.before);
            setMode(install.path(QLatin1String(File)), 0, 0644);
            age(install.path(QLatin1String(File)));
        }
        const QString etc = install.path(QStringLiteral("etc"));
        ASSERT_EQ(KDaemonUsers::take(etc), QString());
        ASSERT_EQ(KDaemonPeer::isDaemonUser(c.uid, KDaemonPeer::Taskd), !c.admittedAfter);
        const quint64 readings = KDaemonUsersTesting::readings();
        c.change(install);
        if (HasFatalFailure())
            return;

        // Until a second has gone since the last look, every check keeps the
        // reading it has.
        s_now += Second - 1;
        EXPECT_EQ(KDaemonPeer::isDaemonUser(c.uid, KDaemonPeer::Taskd), !c.admittedAfter);
        EXPECT_EQ(KDaemonUsers::of(etc).owner, uid_t(0));
        EXPECT_TRUE(KDaemonUsers::taken().isValid());
        EXPECT_EQ(KDaemonUsersTesting::readings(), readings);

        s_now += 1;
        EXPECT_EQ(KDaemonPeer::isDaemonUser(c.uid, KDaemonPeer::Taskd), c.admittedAfter);
        EXPECT_EQ(KDaemonUsersTesting::readings(), readings + 1);
        const KDaemonUsers::Declaration now = KDaemonUsers::taken();
        EXPECT_EQ(now.owner, c.ownerAfter);
        EXPECT_TRUE(KDaemonPeer::isDaemonUser(c.ownerAfter, KDaemonPeer::Eventd));
        if (c.problem) {
            EXPECT_TRUE(now.problem.contains(QLatin1String(c.problem))) << now.problem.toStdString();
            EXPECT_EQ(now.set(KDaemonPeer::Taskd), now.set(KDaemonPeer::ProgramCount));
        } else {
            EXPECT_TRUE(now.isValid()) << now.problem.toStdString();
        }
        EXPECT_EQ(KDaemonUsers::of(etc).problem, now.problem);

        // Looked at again with nothing changed, it is not read again.
        s_now += 5 * Second;
        EXPECT_EQ(KDaemonPeer::isDaemonUser(c.uid, KDaemonPeer::Taskd), c.admittedAfter);
        EXPECT_EQ(KDaemonUsersTesting::readings(), readings + 1);
    }
}

// On the system's clock: a declaration changed is what the checks ask soon
// after (at the next look, a second after the last), without a restart.
TEST(KDaemonUsersTest, AChangeIsTakenWithoutARestart)
{
    const passwd* entry = ::getpwnam("www-data");
    if (!OtherUserProcess::isPossible() || !entry)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const uid_t www = entry->pw_uid;
    const auto forget = qScopeGuard([] { KDaemonUsers::take(QString()); });
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    install.writeFile(QLatin1String(File), "taskd=www-data\n");
    ASSERT_EQ(KDaemonUsers::take(install.path(QStringLiteral("etc"))), QString());
    ASSERT_TRUE(KDaemonPeer::isDaemonUser(www, KDaemonPeer::Taskd));
    replace(install.path(QLatin1String(File)), "eventd=www-data\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (KDaemonPeer::isDaemonUser(www, KDaemonPeer::Taskd) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(KDaemonPeer::isDaemonUser(www, KDaemonPeer::Taskd));
    EXPECT_TRUE(KDaemonPeer::isDaemonUser(www, KDaemonPeer::Eventd));
}

// The crash handler's path (inSet, KDaemonPeer::isDaemon) answers from the
// reading it has, whatever the file says now and however long ago it was
// looked at: it never looks. The next check of another path takes the change.
TEST(KDaemonUsersTest, TheSignalSafePathKeepsWhatWasReadLast)
{
    const passwd* entry = ::getpwnam("www-data");
    if (!OtherUserProcess::isPossible() || !entry)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const uid_t www = entry->pw_uid;
    const StoppedClock clock;
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    install.writeFile(QLatin1String(File), "taskd=www-data\n");
    ASSERT_EQ(KDaemonUsers::take(install.path(QStringLiteral("etc"))), QString());
    const quint64 readings = KDaemonUsersTesting::readings();
    replace(install.path(QLatin1String(File)), "eventd=www-data\n");
    s_now += 10 * Second;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(KDaemonUsers::inSet(www, KDaemonPeer::Taskd));
        EXPECT_FALSE(KDaemonUsers::inSet(www, KDaemonPeer::Eventd));
        EXPECT_TRUE(KDaemonPeer::isDaemon(pair[0], KDaemonPeer::Taskd));
    }
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(KDaemonUsersTesting::readings(), readings);
    EXPECT_FALSE(KDaemonPeer::isDaemonUser(www, KDaemonPeer::Taskd));
    EXPECT_EQ(KDaemonUsersTesting::readings(), readings + 1);
    EXPECT_FALSE(KDaemonUsers::inSet(www, KDaemonPeer::Taskd));
    EXPECT_TRUE(KDaemonUsers::inSet(www, KDaemonPeer::Eventd));
}

namespace
{
/// The opens of the declaration file inotify saw in `etc` since the watch.
int opensOfTheFile(int watch)
{
    int opens = 0;
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    ssize_t n;
    while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_OPEN) && event->len > 0 &&
                QByteArray(event->name) == QByteArray(KDaemonUsers::fileName()))
                ++opens;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return opens;
}
} // namespace

// A worker with every extension of the installation and two copies more of
// the reader opens the declaration once at its start, and once after a
// change, which every copy's checks then see: the extensions share one
// reader a process.
TEST(KDaemonUsersTest, TheExtensionsOfAProcessShareOneReader)
{
    const passwd* entry = ::getpwnam("www-data");
    if (!OtherUserProcess::isPossible() || !entry)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const qint64 www = entry->pw_uid;
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    install.writeFile(QLatin1String(File), "taskd=www-data\n");
    // The installation's extensions, as its scan directory loads them.
    const QStringList extensions = QString::fromUtf8(KOVO_EXTENSION_FILES).split(QLatin1Char(','), Qt::SkipEmptyParts);
    ASSERT_GE(extensions.size(), 2);
    for (const QString& extension : extensions)
        ASSERT_TRUE(QFile::link(extension, install.path(QStringLiteral("lib/") + QFileInfo(extension).fileName())));

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const auto closeWatch = qScopeGuard([&] { ::close(watch); });
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(install.path(QStringLiteral("etc"))).constData(), IN_OPEN),
              0);

    const auto state = [www](const char* probe) {
        return HostScript::call(probe, QJsonArray{www, int(KDaemonPeer::Taskd)});
    };
    const QJsonArray script{
        state("daemon_users_probe_a_state"),
        state("daemon_users_probe_b_state"),
        HostScript::call("daemon_users_probe_a_replace",
                         QJsonArray{install.path(QLatin1String(File)), QStringLiteral("eventd=www-data\n")}),
        HostScript::call("daemon_users_probe_b_wait", QJsonArray{www, int(KDaemonPeer::Taskd), false, 20000}),
        state("daemon_users_probe_a_state"),
        state("daemon_users_probe_b_state"),
    };
    const TestKovoHost::Result r = TestKovoHost::runProgram(
        TestKovoHost::program(), QJsonArray{QJsonObject{{"script", script}}},
        {"-d", "kovo.conf_dir=" + install.path(QStringLiteral("etc")), "-z", KOVO_PROBE_A, "-z", KOVO_PROBE_B},
        {QStringLiteral("PHP_INI_SCAN_DIR=") + install.path(QStringLiteral("etc/conf.d"))});
    ASSERT_EQ(r.exitCode, 0) << HostScript::dump(r).toStdString();
    // Every one of them started in the process (the probes and the manager's
    // stand-in beside them), each with its copy of the reader.
    QStringList started;
    for (const QJsonValue& record : r.all("startup")) {
        if (record.toObject().value("ev").toString() == QLatin1String("minit"))
            started << record.toObject().value("module").toString();
    }
    QStringList loaded;
    for (const QJsonValue& record : r.all("startup")) {
        const QJsonObject load = record.toObject();
        if (load.value("ev").toString() == QLatin1String("load") &&
            load.value("kind").toString() == QLatin1String("engine_extension") &&
            load.value("name").toString() != QLatin1String("Kovo Extension Manager")) {
            loaded << load.value("name").toString();
            EXPECT_TRUE(started.contains(load.value("name").toString())) << load.value("name").toString().toStdString();
        }
    }
    EXPECT_EQ(loaded.size(), extensions.size() + 2) << loaded.join(QStringLiteral(", ")).toStdString();
    const QJsonArray wait = r.returnsOf(QStringLiteral("daemon_users_probe_b_wait"));
    ASSERT_EQ(wait.size(), 1) << HostScript::dump(r).toStdString();
    EXPECT_EQ(wait.at(0), QJsonValue(true));
    for (const char* probe : {"daemon_users_probe_a_state", "daemon_users_probe_b_state"}) {
        SCOPED_TRACE(probe);
        const QJsonArray states = r.returnsOf(QLatin1String(probe));
        ASSERT_EQ(states.size(), 2) << HostScript::dump(r).toStdString();
        EXPECT_EQ(states.at(0).toObject().value("readings").toInt(), 1);
        EXPECT_TRUE(states.at(0).toObject().value("in_set").toBool());
        EXPECT_EQ(states.at(1).toObject().value("readings").toInt(), 2);
        EXPECT_FALSE(states.at(1).toObject().value("in_set").toBool());
        EXPECT_EQ(states.at(1).toObject().value("problem").toString(), QString());
    }
    EXPECT_EQ(opensOfTheFile(watch), 2);
}

namespace
{
// Two readings whose users trade places: in one the installation's owner is
// `first` and every program is declared for `second`, in the other the other
// way round. Both users are in every set of either reading, and each slot's
// fields say which reading they belong to; a reader that mixed the two (the
// owner of one with a declared user of the other, a program's user of one
// with another's of the other) sees a user missing from a set, or a
// declaration that is neither.
KDaemonUsers::Declaration traded(uid_t owner, uid_t declared)
{
    KDaemonUsers::Declaration d;
    d.file = QStringLiteral("/nowhere/etc/kovo_daemon_users.conf");
    d.owner = owner;
    d.ownerGroup = owner;
    for (KDaemonUsers::User& user : d.declared)
        user = KDaemonUsers::User{declared, declared, QStringLiteral("u%1").arg(declared)};
    return d;
}

const uid_t FirstUser = 1000001;
const uid_t SecondUser = 1000002;

// Whether every field of a reading belongs to one of the two.
bool isWhole(const KDaemonUsersTesting::Reading& r)
{
    if (!r.taken || !r.valid || (r.owner != FirstUser && r.owner != SecondUser))
        return false;
    const uid_t other = r.owner == FirstUser ? SecondUser : FirstUser;
    for (uid_t uid : r.declared) {
        if (uid != other)
            return false;
    }
    return true;
}

bool isWhole(const KDaemonUsers::Declaration& d)
{
    if (!d.isValid() || (d.owner != FirstUser && d.owner != SecondUser))
        return false;
    const uid_t other = d.owner == FirstUser ? SecondUser : FirstUser;
    for (const KDaemonUsers::User& user : d.declared) {
        if (user.uid != other || user.gid != other)
            return false;
    }
    return true;
}

// Both users in `program`'s set, as the lock-free check answers.
bool bothIn(int program)
{
    return KDaemonUsers::inSet(FirstUser, KDaemonPeer::Program(program)) &&
           KDaemonUsers::inSet(SecondUser, KDaemonPeer::Program(program));
}

// What the signal handler found, in lock-free atomics only.
std::atomic<int> s_handled{0};
std::atomic<int> s_tornInHandler{0};

void checkInHandler(int)
{
    const int saved = errno;
    if (!isWhole(KDaemonUsersTesting::reading()) || !bothIn(s_handled.load() % KDaemonPeer::ProgramCount))
        s_tornInHandler.fetch_add(1);
    s_handled.fetch_add(1);
    errno = saved;
}
} // namespace

// One thread publishes reading after reading while others check it the ways
// the product does (inSet lock-free, taken() and of() under the lock) and a
// signal handler interrupts the writer itself to check as the crash handler
// would: no one ever sees a mix of two readings, and the handler never waits
// for the writer it interrupted. (On x86 the hardware keeps loads and stores
// in order whatever the latch asks; a weaker order shows on machines that
// reorder them, and this test drives the interleavings either way.)
TEST(KDaemonUsersTest, ReadersBesideAWriterNeverSeeAMixOfTwoReadings)
{
    const StoppedClock clock;
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    const QString etc = install.path(QStringLiteral("etc"));
    ASSERT_EQ(KDaemonUsers::take(etc), QString());
    const KDaemonUsers::Declaration readings[2] = {traded(FirstUser, SecondUser), traded(SecondUser, FirstUser)};
    ASSERT_TRUE(KDaemonUsersTesting::publish(readings[0]));
    ASSERT_TRUE(isWhole(KDaemonUsersTesting::reading()));

    struct sigaction handler = {};
    struct sigaction saved = {};
    handler.sa_handler = checkInHandler;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &saved), 0);
    const auto restore = qScopeGuard([&] { ::sigaction(SIGUSR1, &saved, nullptr); });
    s_handled = 0;
    s_tornInHandler = 0;

    const int Publications = 100000;
    std::atomic<bool> written{false};
    std::atomic<int> failedPublications{0};
    std::atomic<int> torn{0};
    std::atomic<int> tornDeclarations{0};
    std::atomic<quint64> checks{0};
    const unsigned before = KDaemonUsers::generation();
    std::thread writer([&] {
        for (int i = 1; i <= Publications; ++i) {
            if (!KDaemonUsersTesting::publish(readings[i % 2]))
                failedPublications.fetch_add(1);
        }
        written = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            for (quint64 round = 0; !written.load(); ++round) {
                const int program = int((round + quint64(r)) % KDaemonPeer::ProgramCount);
                if (!isWhole(KDaemonUsersTesting::reading()) || !bothIn(program))
                    torn.fetch_add(1);
                // The copies under the lock, less often: they allocate.
                if (round % 64 == 0 &&
                    (!isWhole(KDaemonUsers::taken()) || !isWhole(KDaemonUsers::of(etc))))
                    tornDeclarations.fetch_add(1);
                checks.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::thread interrupter([&] {
        const pthread_t target = writer.native_handle();
        while (!written.load()) {
            ::pthread_kill(target, SIGUSR1);
            std::this_thread::yield();
        }
    });
    // A reader that could not finish its reading would leave the writer
    // stuck in a handler, and nothing here could be joined.
    if (!TestWait::waitUntil([&] { return written.load(); }, 120000)) {
        ADD_FAILURE() << "the writer did not finish its publications";
        std::abort();
    }
    interrupter.join();
    writer.join();
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(failedPublications.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << checks.load() << " checks";
    EXPECT_EQ(tornDeclarations.load(), 0);
    EXPECT_EQ(s_tornInHandler.load(), 0) << "of " << s_handled.load() << " checks in the handler";
    EXPECT_GT(s_handled.load(), 0);
    EXPECT_GT(checks.load(), quint64(0));
    // Each publication moved the number the clients compare.
    EXPECT_NE(KDaemonUsers::generation(), before);
    EXPECT_TRUE(isWhole(KDaemonUsersTesting::reading()));
}
