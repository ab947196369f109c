// PHP hook scripts through the PHP 8.2 command line: the interpreter's
// options, an override of the interpreter (also through a path with a
// blank), the failure texts and the time limit.
#include "../ApdConfigFixture.h"
#include "KDScriptsExecutor.h"

#include <QtCore/QFile>

namespace
{
const QString kPhp = QStringLiteral("/usr/bin/php8.2");

class KDScriptsExecutorTest : public ApdConfigFixture
{
protected:
    void SetUp() override
    {
        ApdConfigFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(QFile::exists(kPhp));
        // The limit of 77M is a marker: a script that reports it ran with this ini file.
        install.writeFile(QStringLiteral("etc/test-php.ini"), "memory_limit=77M\n");
    }

    QString phpIni() const { return install.path(QStringLiteral("etc/test-php.ini")); }
    // Puts the PHP opening tag before the body and returns the full path, so tests pass plain
    // statements.
    QString script(const QString& name, const QByteArray& body) const
    {
        install.writeFile(QStringLiteral("hooks/") + name, "<?php\n" + body);
        return install.path(QStringLiteral("hooks/") + name);
    }
    KDConfig config(const QByteArray& lines) { return loadConfig(lines); }
};

// Prints what the interpreter was started with.
const QByteArray kReport = "echo json_encode(['ini' => php_ini_loaded_file(), 'memory' => ini_get('memory_limit'),\n"
                           "  'html' => ini_get('html_errors'), 'display' => ini_get('display_errors'),\n"
                           "  'opcache' => ini_get('opcache.enable'), 'argv' => $argv,\n"
                           "  'ks' => getenv('KS_BASE_URL')]);\n";
} // namespace

// The script itself reports what it was started with, so the test sees the effect of the options
// and, through the log, their exact order.
TEST_F(KDScriptsExecutorTest, TheInterpreterGetsItsIniFileAndTheFourDefaultOptions)
{
    const QString path = script(QStringLiteral("post_stage.php"), kReport);
    const KDConfig defaults = config("");
    KDScriptsExecutor executor(kPhp, phpIni());
    executor.timeout = 30;
    ASSERT_TRUE(executor.execPHPScript(path, {{QStringLiteral("KS_BASE_URL"), QStringLiteral("http://shop/")}},
                                       &defaults))
        << executor.lastError.toStdString() << executor.stdErr.toStdString();
    // json_encode writes each slash as \/, so the paths are put in with the same escaping. The 77M
    // proves the ini file was read, and "ks" that the pair reached the environment of the script.
    EXPECT_EQ(executor.stdOut,
              QStringLiteral("{\"ini\":\"%1\",\"memory\":\"77M\",\"html\":\"0\",\"display\":\"stderr\",\"opcache\":"
                             "%2,\"argv\":[\"%3\"],\"ks\":\"http:\\/\\/shop\\/\"}")
                  .arg(QString(phpIni()).replace(QLatin1Char('/'), QStringLiteral("\\/")),
                       // Without the opcode cache loaded the setting reads false.
                       executor.stdOut.contains(QStringLiteral("\"opcache\":\"0\"")) ? QStringLiteral("\"0\"")
                                                                                       : QStringLiteral("false"),
                       QString(path).replace(QLatin1Char('/'), QStringLiteral("\\/"))));
    EXPECT_EQ(log.linesWith(QStringLiteral("KDCmdExecutor:: about to execute '%1 -c %2 -d html_errors=0 -d "
                                           "display_errors=stderr -d opcache.enable=0 -q %3'")
                                .arg(kPhp, phpIni(), path))
                  .size(),
              1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Executing: ") + path).size(), 1);

    // No configuration at all, or an override of blanks and quotes only: the same command line.
    for (const QByteArray& lines : {QByteArray("kovo_deployment.hook_script_php_binary = \"   \"\n"),
                                    QByteArray("kovo_deployment.hook_script_php_binary = \"\"\"\"\n")}) {
        // The second line holds four quotes; the ini reader takes off the outer pair and "" is
        // left. Like the three blanks it splits into no words, so there is no program to run and
        // the default command applies.
        const KDConfig blank = config(lines);
        ASSERT_TRUE(executor.execPHPScript(path, {}, &blank));
        EXPECT_TRUE(executor.stdOut.contains(QStringLiteral("\"memory\":\"77M\""))) << executor.stdOut.toStdString();
    }
    // The configuration is optional: a null pointer counts as having no override.
    ASSERT_TRUE(executor.execPHPScript(path, {}, nullptr));
    EXPECT_TRUE(executor.stdOut.contains(QStringLiteral("\"display\":\"stderr\"")));
}

TEST_F(KDScriptsExecutorTest, AnOverrideRunsItsOwnWordsThroughAPathWithABlank)
{
    const QString dir = install.path(QStringLiteral("my php"));
    ASSERT_TRUE(QDir().mkpath(dir));
    // The link gives the real interpreter a path with a blank, which falls into two words unless
    // the quotes in the directive are respected.
    ASSERT_TRUE(QFile::link(kPhp, dir + QStringLiteral("/php")));
    const QString path = script(QStringLiteral("pre_activate.php"), kReport);
    // The ini reader takes off one pair of enclosing quotes; the quotes inside stay.
    const KDConfig override =
        config("kovo_deployment.hook_script_php_binary = \"\"" + dir.toUtf8() + "/php\" -n\"\n");
    // Makes sure of the value before it is used: quotes still around the path, and -n outside
    // them.
    ASSERT_EQ(override.getHookScriptPhpBinary(), QStringLiteral("\"%1/php\" -n").arg(dir));
    // The executor keeps its own interpreter and ini file, both of which the override has to set
    // aside.
    KDScriptsExecutor executor(kPhp, phpIni());
    ASSERT_TRUE(executor.execPHPScript(path, {}, &override)) << executor.lastError.toStdString();
    // -n: no ini file, and none of the default options.
    EXPECT_TRUE(executor.stdOut.startsWith(QStringLiteral("{\"ini\":false,"))) << executor.stdOut.toStdString();
    EXPECT_FALSE(executor.stdOut.contains(QStringLiteral("77M")));
    EXPECT_FALSE(executor.stdOut.contains(QStringLiteral("\"display\":\"stderr\"")));
    // The quotes have done their work in splitting and are no longer part of the program's name;
    // the script follows as the last argument.
    EXPECT_EQ(log.linesWith(QStringLiteral("about to execute '%1/php -n %2'").arg(dir, path)).size(), 1);
    // Runs of blanks count as one, "b c" stays together, the closing quote ends its word so that d
    // stands alone, and the empty pair gives no word at all.
    EXPECT_EQ(KDScriptsExecutor::splitCommandLine(QStringLiteral(" a  \"b c\"d \"\" e")),
              (QStringList{"a", "b c", "d", "e"}));
}

TEST_F(KDScriptsExecutorTest, AFailingScriptIsReportedByItsOutputOrElseByTheExecutorsText)
{
    KDScriptsExecutor executor(kPhp, phpIni());
    executor.timeout = 30;
    // Output first: the caller reports the script's own words.
    EXPECT_FALSE(executor.execPHPScript(script(QStringLiteral("a.php"), "echo 'Database is missing';\nexit(1);\n"),
                                        {}, nullptr));
    // With something on standard output lastError stays empty, although the script failed; a
    // caller has to look at both.
    EXPECT_TRUE(executor.lastError.isEmpty());
    EXPECT_EQ(executor.stdOut, QStringLiteral("Database is missing"));

    EXPECT_FALSE(executor.execPHPScript(
        script(QStringLiteral("b.php"), "fwrite(STDERR, 'no rights');\nexit(2);\n"), {}, nullptr));
    // Nothing on standard output this time, so the executor's text is used: status, standard
    // error, then ". " with an empty output behind it. The words of the run before are gone, so
    // one executor can serve several scripts.
    EXPECT_EQ(executor.lastError, QStringLiteral("exited with status 2. no rights. "));
    EXPECT_EQ(executor.stdErr, QStringLiteral("no rights"));

    // A PHP error goes to standard error as plain text.
    EXPECT_FALSE(executor.execPHPScript(script(QStringLiteral("c.php"), "undefined_function();\n"), {}, nullptr));
    // PHP ends with code 255 after an uncaught error. The message is on standard error because of
    // display_errors=stderr, which leaves standard output empty and so brings lastError into play.
    EXPECT_TRUE(executor.lastError.startsWith(QStringLiteral("exited with status 255. Fatal error: Uncaught Error:")))
        << executor.lastError.toStdString();
    // HTML markup in the message would mean that html_errors=0 had not reached the interpreter.
    EXPECT_FALSE(executor.stdErr.contains(QStringLiteral("<b>")));
}

TEST_F(KDScriptsExecutorTest, AScriptPastItsLimitIsKilledAndNamesTheDirective)
{
    KDScriptsExecutor executor(kPhp, phpIni());
    // The limit is in seconds and far below the sleep of the script, so only the time limit can
    // end it.
    executor.timeout = 1;
    EXPECT_FALSE(executor.execPHPScript(script(QStringLiteral("slow.php"), "sleep(60);\n"), {}, nullptr));
    const QString sentence = QStringLiteral("'kovo_deployment.operations.scripts_execution_timeout' directive");
    EXPECT_TRUE(executor.stdErr.contains(sentence)) << executor.stdErr.toStdString();
    // Both texts open with the command line that was cut off. The script wrote nothing itself, so
    // lastError is filled as well.
    EXPECT_TRUE(executor.stdErr.startsWith(kPhp + QStringLiteral(" -c ")));
    EXPECT_TRUE(executor.lastError.startsWith(kPhp + QStringLiteral(" -c ")));
    EXPECT_TRUE(executor.lastError.contains(sentence));
}
