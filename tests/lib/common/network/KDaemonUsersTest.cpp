// The declaration of the users the daemons run as, read by the daemons'
// reader and by the control scripts' shell functions: one table of files,
// and in every row both readers hand the same answers (each program's user
// and set, the reason a file is invalid) whatever the locale.
#include "KDaemonUsers.h"

#include "OtherUserLocks.h"
#include "TestInstallation.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QStringList>

#include <functional>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <pwd.h>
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

Answers ofTheScripts(const QString& installDir, const QByteArray& lang)
{
    Answers answers;
    QProcess bash;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LC_ALL"));
    environment.remove(QStringLiteral("LC_CTYPE"));
    environment.insert(QStringLiteral("LANG"), QString::fromLatin1(lang));
    bash.setProcessEnvironment(environment);
    bash.start(QStringLiteral("bash"),
               {QStringLiteral("-c"),
                QStringLiteral(". \"$1/share/daemon_users.sh\" || exit 9\n"
                               "for p in nca apd taskd eventd statsd sessd; do\n"
                               "  set=$(daemon_user_set \"$1\" $p); src=$?\n"
                               "  user=$(daemon_declared_user \"$1\" $p 2>/dev/null); urc=$?\n"
                               "  [ $src = $urc ] || user=\"rc $src and $urc\"\n"
                               "  echo \"$p $set | $user | $src\"\n"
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
    const passwd* web = ::getpwnam("www-data");
    if (!OtherUserProcess::isPossible() || !web)
        GTEST_SKIP() << "needs root (to give files to other users) and the web server's user www-data";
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
        const char* taskdSet; // null: the file is invalid (root and the owner only)
        const char* reason;   // a part of the reason, for an invalid file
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
        {"a CR LF line end", write("taskd=www-data\r\n"), nullptr, "line 1: a byte that is not printable ASCII"},
        {"a Latin-1 byte in a comment", write("# caf\xe9\ntaskd=www-data\n"), nullptr,
         "line 1: a byte that is not printable ASCII"},
        {"a UTF-8 character in a name", write("taskd=www-data\neventd=caf\xc3\xa9\n"), nullptr,
         "line 2: a byte that is not printable ASCII"},
        {"a NUL", write(QByteArray("taskd=www-data\n#\0\n", 18)), nullptr, "line 2: a byte that is not printable ASCII"},
        {"a line that is no declaration", write("taskd\n"), nullptr, "line 1: not <program>=<user>"},
        {"an unknown program", write("taskd=www-data\nhttpd=www-data\n"), nullptr,
         "line 2: \"httpd\" is not a program of the installation"},
        {"a program in capitals", write("TASKD=www-data\n"), nullptr, "\"TASKD\" is not a program"},
        {"a program twice", write("taskd=www-data\neventd=nobody\ntaskd=nobody\n"), nullptr,
         "line 3: taskd is declared twice (first on line 1)"},
        {"a program twice, for one user", write("taskd=www-data\ntaskd=www-data\n"), nullptr, "declared twice"},
        {"an unknown user", write("taskd=no-such-user-here\n"), nullptr, "line 1: no user \"no-such-user-here\" is known"},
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
        {"a directory at the name", [](const TestInstallation& i) { ASSERT_TRUE(QDir().mkpath(i.path(QLatin1String(File)))); },
         nullptr, "it is not a plain file"},
        {"a second hard link",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             ASSERT_EQ(::link(QFile::encodeName(i.path(QLatin1String(File))).constData(),
                              QFile::encodeName(i.path(QStringLiteral("tmp/users.conf"))).constData()),
                       0);
         },
         nullptr, "may be changed by users other than root and the installation's owner"},
        {"a file the group can write",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QLatin1String(File)), 0, 0664);
         },
         nullptr, "may be changed by users other than root and the installation's owner"},
        {"a file others can write",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QLatin1String(File)), 0, 0646);
         },
         nullptr, "may be changed by users other than root"},
        {"a file of the web server's user",
         [&](const TestInstallation& i) {
             write("taskd=www-data\n")(i);
             setMode(i.path(QLatin1String(File)), web->pw_uid, 0644);
         },
         nullptr, "may be changed by users other than root"},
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
        c.prepare(install);
        if (::testing::Test::HasFatalFailure())
            return;
        for (const QByteArray& lang : {QByteArray("C.UTF-8"), QByteArray("C")}) {
            SCOPED_TRACE(lang.constData());
            qputenv("LANG", lang);
            std::setlocale(LC_ALL, "");
            const Answers daemons = ofTheDaemons(install.root());
            const Answers scripts = ofTheScripts(install.root(), lang);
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

// A process takes the declaration once; every check then asks the stored
// answer, root always in the set, and nothing but root with none taken.
TEST(KDaemonUsersTest, TheDeclarationTakenIsTheOneEveryCheckAsks)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OtherUserProcess::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const auto forget = qScopeGuard([] { KDaemonUsers::take(QString()); });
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

    // Read once: a change of the file waits for the process's next start.
    install.writeFile(QLatin1String(File), "taskd=www-data \n");
    EXPECT_EQ(KDaemonUsers::take(etc), QString());
    EXPECT_TRUE(KDaemonUsers::inSet(web->pw_uid, KDaemonPeer::Taskd));

    // Another installation's is read; an invalid one leaves root and the owner.
    TestInstallation second;
    second.writeFile(QLatin1String(File), "taskd=www-data \n");
    const QString problem = KDaemonUsers::take(second.path(QStringLiteral("etc")));
    EXPECT_EQ(problem, second.path(QLatin1String(File)) + QStringLiteral(": line 1: no spaces are allowed"));
    EXPECT_FALSE(KDaemonUsers::inSet(web->pw_uid, KDaemonPeer::Taskd));
    EXPECT_TRUE(KDaemonUsers::inSet(0, KDaemonPeer::Taskd));
    EXPECT_FALSE(KDaemonUsers::inSet(OtherUserProcess::Uid, KDaemonPeer::Taskd));
}
