// The verdict of the web server's own configuration test: scripted control
// programs for the judging rules, and the real Apache and nginx of the
// machine run on test configurations under a temporary directory.
#include "NCAVhost.h"

#include "KovoServerInfo.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "WebServersUnderTest.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
using WebServersUnderTest::writeScript;
const QString& kApacheCtl = WebServersUnderTest::apacheCtl();
const QString& kNginx = WebServersUnderTest::nginx();

class NCAVhostValidityTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(install.isValid()); }
    void TearDown() override { NCAVhost::setNginxProgram(kNginx); }

    /// A control program that prints `stderrText` on standard error, "out" on
    /// standard output, records its arguments and exits with `exitCode`.
    QString fakeCtl(const QByteArray& stderrText, int exitCode)
    {
        const QString name = QStringLiteral("ctl%1").arg(++scripts);
        const QString text = TestFiles::write(dir.filePath(name + QStringLiteral(".err")), stderrText);
        return writeScript(dir.filePath(name),
                           QStringLiteral("echo \"$@\" > '%1.args'\necho out\ncat '%2' >&2\nexit %3\n")
                               .arg(dir.filePath(name), text)
                               .arg(exitCode)
                               .toUtf8());
    }

    QString argsOf(const QString& ctl) { return QString::fromUtf8(TestFiles::read(ctl + QStringLiteral(".args"))).trimmed(); }

    NCAVhost::VALID_RC judge(const QString& webserver, const QString& ctl, NCAVhost::ERROR_REPORTING_LEVEL level,
                             QString& error)
    {
        const KovoServerInfo info(install.root(), webserver);
        return NCAVhost::isValid(level, info, ctl, error, capture.id());
    }

    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestInstallation install;
    TestLogCapture capture;
    QTemporaryDir dir;
    int scripts = 0;
};

struct JudgeCase
{
    const char* webserver;
    const char* stderrText;
    int exitCode;
    NCAVhost::ERROR_REPORTING_LEVEL level;
    NCAVhost::VALID_RC verdict;
};
} // namespace

TEST_F(NCAVhostValidityTest, VerdictFollowsTheTextsAndExitCode)
{
    // The nginx cases run the control path: the nginx program is "missing".
    NCAVhost::setNginxProgram(dir.filePath(QStringLiteral("no-nginx")));
    const JudgeCase cases[] = {
        {"apache", "Syntax OK\n", 0, NCAVhost::LEVEL_ALL, NCAVhost::RC_VALID},
        {"apache", "SYNTAX OK\n", 1, NCAVhost::LEVEL_ERRORS, NCAVhost::RC_VALID},
        {"apache", "AH00112: Warning: DocumentRoot [/x] does not exist\nSyntax OK\n", 0, NCAVhost::LEVEL_ALL,
         NCAVhost::RC_INVALID},
        {"apache", "AH00112: Warning: DocumentRoot [/x] does not exist\nSyntax OK\n", 0, NCAVhost::LEVEL_ERRORS,
         NCAVhost::RC_VALID},
        {"apache", "AH00526: Syntax error on line 3 of /etc/a.conf:\nSyntax OK\n", 0, NCAVhost::LEVEL_ERRORS,
         NCAVhost::RC_INVALID},
        {"apache", "[error] bad\nSyntax OK\n", 0, NCAVhost::LEVEL_ERRORS, NCAVhost::RC_INVALID},
        {"apache", "[ERROR] bad\nSyntax OK\n", 1, NCAVhost::LEVEL_ERRORS, NCAVhost::RC_NO_VERDICT},
        {"apache", "", 0, NCAVhost::LEVEL_ERRORS, NCAVhost::RC_INVALID},
        {"apache", "", 1, NCAVhost::LEVEL_ERRORS, NCAVhost::RC_NO_VERDICT},
        {"nginx", "nginx: the configuration file /n.conf syntax is ok\n", 0, NCAVhost::LEVEL_ALL, NCAVhost::RC_VALID},
        {"nginx", "[warn] conflicting server name; warning\nsyntax is OK\n", 0, NCAVhost::LEVEL_ALL,
         NCAVhost::RC_INVALID},
        {"nginx", "[warn] conflicting server name; warning\nsyntax is OK\n", 0, NCAVhost::LEVEL_ERRORS,
         NCAVhost::RC_VALID},
        {"nginx", "[emerg] unknown directive \"bogus\"\n", 1, NCAVhost::LEVEL_ERRORS, NCAVhost::RC_INVALID},
        {"nginx", "[EMERG] unknown directive\n", 1, NCAVhost::LEVEL_ERRORS, NCAVhost::RC_NO_VERDICT},
        {"nginx", "Syntax error\n", 1, NCAVhost::LEVEL_ERRORS, NCAVhost::RC_NO_VERDICT},
        {"nginx", "", 0, NCAVhost::LEVEL_ERRORS, NCAVhost::RC_INVALID},
    };
    for (const JudgeCase& c : cases) {
        const QString ctl = fakeCtl(c.stderrText, c.exitCode);
        QString error = QStringLiteral("stale");
        const NCAVhost::VALID_RC verdict = judge(QString::fromLatin1(c.webserver), ctl, c.level, error);
        EXPECT_EQ(verdict, c.verdict) << c.webserver << " / " << c.stderrText << " / exit " << c.exitCode;
        EXPECT_EQ(error, verdict == NCAVhost::RC_VALID ? QString() : QString::fromUtf8(c.stderrText))
            << c.stderrText;
        EXPECT_EQ(argsOf(ctl), QStringLiteral("configtest"));
    }
}

TEST_F(NCAVhostValidityTest, TextIsJudgedUpToItsFirstNulByte)
{
    QByteArray text("AH00112: trouble\n");
    text.append('\0');
    text.append("Syntax OK\n");
    QString error;
    EXPECT_EQ(judge(QStringLiteral("apache"), fakeCtl(text, 0), NCAVhost::LEVEL_ALL, error), NCAVhost::RC_INVALID);
    EXPECT_EQ(error, QStringLiteral("AH00112: trouble\n"));
}

TEST_F(NCAVhostValidityTest, IisOtherTypesAndMissingProgram)
{
    const QString ctl = fakeCtl("Syntax OK\n", 0);
    QString error = QStringLiteral("stale");
    EXPECT_EQ(judge(QStringLiteral("iis"), ctl, NCAVhost::LEVEL_ALL, error), NCAVhost::RC_VALID);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(QFile::exists(ctl + QStringLiteral(".args")));

    for (const char* type : {"Apache", "lighttpd"}) {
        error = QStringLiteral("stale");
        EXPECT_EQ(judge(QString::fromLatin1(type), ctl, NCAVhost::LEVEL_ALL, error), NCAVhost::RC_INVALID) << type;
        EXPECT_TRUE(error.isEmpty());
    }
    EXPECT_FALSE(QFile::exists(ctl + QStringLiteral(".args")));

    // A program that cannot be started gives no verdict with the runner's message.
    EXPECT_EQ(judge(QStringLiteral("apache"), dir.filePath(QStringLiteral("missing-ctl")), NCAVhost::LEVEL_ALL, error),
              NCAVhost::RC_NO_VERDICT);
    EXPECT_TRUE(error.startsWith(QLatin1String("Unable to start"))) << error.toStdString();

    // The record's own form logs on the record's stream.
    NCAVhost vhost(capture.id(), NCAVhost::VHOST_TYPE_CONFIG_FILE);
    const KovoServerInfo info(install.root(), QStringLiteral("apache"));
    EXPECT_EQ(vhost.isValid(NCAVhost::LEVEL_ERRORS, info, ctl, error), NCAVhost::RC_VALID);
    EXPECT_FALSE(capture.linesWith(QStringLiteral("Executing:")).isEmpty());
}

// --- The real web servers ----------------------------------------------------------------------------


TEST_F(NCAVhostValidityTest, RealApacheJudgesTheSitesDirectory)
{
    if (!QFile::exists(kApacheCtl))
        GTEST_SKIP() << "apache2ctl is not installed";
    const QString apacheCtl = WebServersUnderTest::apache(dir.filePath(QStringLiteral("apache")),
                                                          install.path(QStringLiteral("etc/sites.d")), 18080);
    const QByteArray docroot = dir.path().toUtf8();

    install.writeFile(QStringLiteral("etc/sites.d/vhost_http_shop.test_18080.conf"),
                      "<VirtualHost 127.0.0.1:18080>\n    ServerName shop.test\n    DocumentRoot " + docroot +
                          "\n</VirtualHost>\n");
    QString error;
    EXPECT_EQ(judge(QStringLiteral("apache"), apacheCtl, NCAVhost::LEVEL_ALL, error), NCAVhost::RC_VALID)
        << error.toStdString();
    EXPECT_TRUE(error.isEmpty());

    // A document root that does not exist is only a warning.
    install.writeFile(QStringLiteral("etc/sites.d/vhost_http_blog.test_18080.conf"),
                      "<VirtualHost 127.0.0.1:18080>\n    ServerName blog.test\n    DocumentRoot " + docroot +
                          "/missing\n</VirtualHost>\n");
    EXPECT_EQ(judge(QStringLiteral("apache"), apacheCtl, NCAVhost::LEVEL_ALL, error), NCAVhost::RC_INVALID);
    EXPECT_TRUE(error.contains(QLatin1String("Warning"))) << error.toStdString();
    EXPECT_EQ(judge(QStringLiteral("apache"), apacheCtl, NCAVhost::LEVEL_ERRORS, error), NCAVhost::RC_VALID)
        << error.toStdString();

    install.writeFile(QStringLiteral("etc/sites.d/vhost_http_bad.test_18080.conf"),
                      "<VirtualHost 127.0.0.1:18080>\n    ServerName bad.test\n    DocumentRot /x\n</VirtualHost>\n");
    EXPECT_EQ(judge(QStringLiteral("apache"), apacheCtl, NCAVhost::LEVEL_ERRORS, error), NCAVhost::RC_INVALID);
    EXPECT_TRUE(error.contains(QLatin1String("Syntax error on line 3"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String("vhost_http_bad.test_18080.conf"))) << error.toStdString();
}

TEST_F(NCAVhostValidityTest, RealNginxJudgesTheSitesDirectory)
{
    if (!QFile::exists(kNginx))
        GTEST_SKIP() << "nginx is not installed";
    NCAVhost::setNginxProgram(WebServersUnderTest::nginxWrapper(dir.filePath(QStringLiteral("nginx")),
                                             install.path(QStringLiteral("etc/sites.d"))));
    const QString unusedCtl = fakeCtl("", 1);

    install.writeFile(QStringLiteral("etc/sites.d/vhost_http_shop.test_18081.conf"),
                      "server {\n    listen 127.0.0.1:18081;\n    server_name shop.test;\n    root /srv;\n}\n");
    QString error;
    EXPECT_EQ(judge(QStringLiteral("nginx"), unusedCtl, NCAVhost::LEVEL_ALL, error), NCAVhost::RC_VALID)
        << error.toStdString();
    EXPECT_FALSE(QFile::exists(unusedCtl + QStringLiteral(".args")));

    // nginx's warnings say "[warn]", which the strict level does not look for.
    install.writeFile(QStringLiteral("etc/sites.d/vhost_http_shop2.test_18081.conf"),
                      "server {\n    listen 127.0.0.1:18081;\n    server_name shop.test;\n}\n");
    EXPECT_EQ(judge(QStringLiteral("nginx"), unusedCtl, NCAVhost::LEVEL_ALL, error), NCAVhost::RC_VALID)
        << error.toStdString();

    install.writeFile(QStringLiteral("etc/sites.d/vhost_http_bad.test_18081.conf"),
                      "server {\n    listen 127.0.0.1:18081;\n    bogus_directive on;\n}\n");
    EXPECT_EQ(judge(QStringLiteral("nginx"), unusedCtl, NCAVhost::LEVEL_ERRORS, error), NCAVhost::RC_INVALID);
    EXPECT_TRUE(error.contains(QLatin1String("[emerg]"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String("bogus_directive"))) << error.toStdString();
}
