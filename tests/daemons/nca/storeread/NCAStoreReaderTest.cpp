// The node agent's runner of the store reader, on stand-ins of the reader
// (shell scripts): a count, rows or a reason of the answer's form is taken
// when it is the form the request asked for, and anything else (another
// form, another exit status, a signal, more than the form allows, no answer
// within the limit) reads as a request that could not be made, with one
// reason line; the runner returns within its limit and a bounded reap, and
// leaves no child behind; the reader gets nothing of the runner's
// environment, descriptors or signal settings, and the web server's user
// alone in its first word.
#include "NCAStoreReader.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Long enough for a shell to start and answer on a loaded machine.
const int kLimitMs = 2000;
// What a loaded machine may add to the limit and the reap.
const int kSlackMs = 3000;

NCAStoreReader::Outcome runScript(const QString& script,
                                  NCAStoreReader::Form form = NCAStoreReader::Form::Count)
{
    return NCAStoreReader(QStringLiteral("/bin/sh"), kLimitMs).run({QStringLiteral("-c"), script}, form);
}

bool noChildLeft()
{
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}
} // namespace

TEST(NCAStoreReaderTest, ACountOrAReasonOfTheFormIsTakenAndAnythingElseIsAReadThatCouldNotBeMade)
{
    const QString notOfForm = QStringLiteral("the store reader's answer is not of its form");
    const struct
    {
        const char* script;
        bool done;
        qint64 count;
        QString reason;
    } cases[] = {
        {"printf 'ok 12\\n'", true, 12, QString()},
        {"printf 'ok 0\\n'", true, 0, QString()},
        {"printf 'error no such table: events\\n'; exit 1", false, 0, QStringLiteral("no such table: events")},
        {"printf 'ok 12\\n'; exit 1", false, 0, notOfForm},
        {"printf 'error no such table: events\\n'", false, 0, notOfForm},
        {"printf 'error no\\n'; exit 2", false, 0, notOfForm},
        {"printf 'ok 12'", false, 0, notOfForm},
        {"printf 'ok 1\\nok 2\\n'", false, 0, notOfForm},
        {"exit 0", false, 0, notOfForm},
        {"printf 'ok 1\\n'; kill -BUS $$", false, 0, QStringLiteral("the store reader ended by signal 7 (Bus error)")},
        {"kill -KILL $$", false, 0, QStringLiteral("the store reader ended by signal 9 (Killed)")},
        {"while :; do printf 'ok 1111111111'; done", false, 0,
         QStringLiteral("the store reader's answer is longer than its form allows")},
        {"exec /bin/sleep 30", false, 0, QStringLiteral("the store reader gave no answer within 2 s")},
        // An answer, and then no end.
        {"printf 'ok 1\\n'; exec >&-; exec /bin/sleep 30", false, 0,
         QStringLiteral("the store reader gave no answer within 2 s")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        QElapsedTimer clock;
        clock.start();
        const NCAStoreReader::Outcome outcome = runScript(QLatin1String(c.script));
        EXPECT_LT(clock.elapsed(), kLimitMs + NCAStoreReader::ReapMs + kSlackMs);
        EXPECT_EQ(outcome.done, c.done);
        EXPECT_EQ(outcome.count, c.count);
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_TRUE(noChildLeft());
    }
}

// Rows are taken only by a request that asked for rows, a count only by one
// that asked for a count; a locked database's reason is told apart.
TEST(NCAStoreReaderTest, RowsAndCountsAreTakenByTheRequestThatAskedForThemAndALockIsToldApart)
{
    using Form = NCAStoreReader::Form;
    const QString notOfForm = QStringLiteral("the store reader's answer is not of its form");
    const char* const rows = "printf 'rows 2\\n1 x6162 -7\\n0 x 999999999999999999\\n'";
    const NCAStoreReader::Outcome read = runScript(QLatin1String(rows), Form::Rows);
    EXPECT_TRUE(read.done) << read.reason.toStdString();
    EXPECT_EQ(read.count, 2);
    EXPECT_EQ(read.rows, (QList<QVariantList>{{qlonglong(1), QByteArray("ab"), qlonglong(-7)},
                                              {qlonglong(0), QByteArray(""), qlonglong(999999999999999999LL)}}));
    EXPECT_EQ(read.rows.value(0).value(1).type(), QVariant::ByteArray);
    EXPECT_EQ(read.rows.value(0).value(0).type(), QVariant::LongLong);
    EXPECT_EQ(runScript(QLatin1String(rows), Form::Count).reason, notOfForm);
    EXPECT_EQ(runScript(QStringLiteral("printf 'ok 2\\n'"), Form::Rows).reason, notOfForm);
    const NCAStoreReader::Outcome none = runScript(QStringLiteral("printf 'rows 0\\n'"), Form::Rows);
    EXPECT_TRUE(none.done);
    EXPECT_TRUE(none.rows.isEmpty());

    const NCAStoreReader::Outcome locked = runScript(QStringLiteral("printf 'busy database is locked\\n'; exit 1"));
    EXPECT_FALSE(locked.done);
    EXPECT_TRUE(locked.busy);
    EXPECT_EQ(locked.reason, QStringLiteral("database is locked"));
    const NCAStoreReader::Outcome failed = runScript(QStringLiteral("printf 'error database is locked\\n'; exit 1"));
    EXPECT_FALSE(failed.busy);
    EXPECT_FALSE(runScript(QStringLiteral("printf 'busy database is locked\\n'")).busy);
    EXPECT_TRUE(noChildLeft());
}

// The reader's words: the web server's user first when it is known, then
// the request's, each one argument.
TEST(NCAStoreReaderTest, TheWebServersUserIsTheReadersFirstWordWhenItIsKnown)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.filePath(QStringLiteral("storeread"));
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // 1: the web server's word first, 2: the request's words after it, whole.
    script.write("#!/bin/sh\n"
                 "n=0; [ \"$1\" = --web-server=33:44 ] && { n=1; shift; }\n"
                 "[ $# -eq 2 ] && [ \"$1\" = monitor-routes ] && [ \"$2\" = '/a b' ] && n=$((n+2))\n"
                 "printf 'ok %d\\n' $n\n");
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    NCAStoreReader::WebServer web;
    web.uid = 33;
    web.gid = 44;
    const QStringList request{QStringLiteral("monitor-routes"), QStringLiteral("/a b")};
    EXPECT_EQ(NCAStoreReader(program, kLimitMs, web).run(request).count, 3);
    EXPECT_EQ(NCAStoreReader(program, kLimitMs).run(request).count, 2);
    // A group of 0, as a missing or malformed kovo.httpd_gid reads: no web
    // server known, so the reader never takes root's group.
    web.gid = 0;
    EXPECT_FALSE(web.known());
    EXPECT_EQ(NCAStoreReader(program, kLimitMs, web).run(request).count, 2);
}

// The reader's first word is read strictly: root's user or group, a sign, a
// leading zero, a blank or more than 32 bits name no web server.
TEST(NCAStoreReaderTest, TheReadersFirstWordNamesAWebServerOnlyInItsOwnForm)
{
    NCAStoreReadUser::WebServer web;
    ASSERT_TRUE(NCAStoreReadUser::readOption("--web-server=33:44", web));
    EXPECT_EQ(web.uid, uid_t(33));
    EXPECT_EQ(web.gid, gid_t(44));
    EXPECT_EQ(NCAStoreReadUser::option(web), "--web-server=33:44");
    for (const char* word : {"--web-server=0:44", "--web-server=33:0", "--web-server=33", "--web-server=:44",
                             "--web-server=033:44", "--web-server=+33:44", "--web-server=33 :44",
                             "--web-server=33:44 ", "--web-server=4294967296:44", "--web-servers=33:44"}) {
        NCAStoreReadUser::WebServer read;
        EXPECT_FALSE(NCAStoreReadUser::readOption(word, read)) << word;
        EXPECT_FALSE(read.known()) << word;
    }
}

TEST(NCAStoreReaderTest, AReaderThatCannotStartSaysWhy)
{
    const NCAStoreReader::Outcome outcome =
        NCAStoreReader(QStringLiteral("/nonexistent/bin/storeread"), kLimitMs).run({QStringLiteral("x")});
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.reason, QStringLiteral("the store reader /nonexistent/bin/storeread could not be started: No "
                                             "such file or directory"));
    EXPECT_EQ(NCAStoreReader::programIn(QStringLiteral("/opt/kovo")), QStringLiteral("/opt/kovo/bin/storeread"));
}

// A descriptor of the runner's without close-on-exec, a variable of its
// environment, a signal it blocks and one it ignores: none reaches the reader.
TEST(NCAStoreReaderTest, TheReaderGetsNothingOfTheRunnersProcess)
{
    const int kept = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(kept, 0);
    ASSERT_EQ(::dup2(kept, 100), 100);
    ::close(kept);
    ASSERT_EQ(::setenv("KOVO_STOREREAD_PROBE", "1", 1), 0);
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &before), 0);
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &saved), 0);

    // 1: the descriptor, 2: the variable, 4: no standard input or error.
    const NCAStoreReader::Outcome seen = runScript(
        QStringLiteral("n=0; [ -e /proc/$$/fd/100 ] && n=$((n+1)); [ -n \"${KOVO_STOREREAD_PROBE+x}\" ] && n=$((n+2)); "
                       "{ [ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/2 ]; } || n=$((n+4)); printf 'ok %d\\n' $n"));
    const NCAStoreReader::Outcome blocked = runScript(QStringLiteral("kill -TERM $$; printf 'ok 1\\n'"));
    const NCAStoreReader::Outcome ignored = runScript(QStringLiteral("kill -USR1 $$; printf 'ok 1\\n'"));

    ::sigaction(SIGUSR1, &saved, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::unsetenv("KOVO_STOREREAD_PROBE");
    ::close(100);

    EXPECT_TRUE(seen.done) << seen.reason.toStdString();
    EXPECT_EQ(seen.count, 0);
    EXPECT_EQ(blocked.reason, QStringLiteral("the store reader ended by signal 15 (Terminated)"));
    EXPECT_EQ(ignored.reason, QStringLiteral("the store reader ended by signal 10 (User defined signal 1)"));
}
