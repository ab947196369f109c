/*
 * Runs the PHP syntax check over scripts in a temporary directory and looks at its result code and
 * error text. Each test writes its scripts first and then points a lint object at the directory,
 * with the default interpreter or a substitute. The tests that expect scripts to pass need a
 * working PHP on the machine.
 */
#include "KDToolLint.h"
#include "Actions.h"
#include "KDToolSkeleton.h"
#include "TestFiles.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
class KDToolLintTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }
    QString script(const QString& name, const QByteArray& text) { return TestFiles::write(_dir.filePath(name), text); }

    QTemporaryDir _dir;
};
}

TEST_F(KDToolLintTest, ADirectoryWithoutScriptsPasses)
{
    KDToolLint lint(_dir.path());
    EXPECT_EQ(lint.lint(Actions::LINTED_SCRIPTS), 0);
    EXPECT_TRUE(lint.errorText().isEmpty());
}

TEST_F(KDToolLintTest, StopsAtTheFirstSyntaxErrorWithPhpsMessage)
{
    for (const QString& name : KDToolSkeleton::HOOK_SCRIPTS)
        script(name, KDToolSkeleton::hookScript(name).toLocal8Bit());
    // Written after the skeletons, so these broken texts replace any skeleton of the same name.
    script(QStringLiteral("post_stage.php"), "<?php\nfunction (\n");
    script(QStringLiteral("pre_unstage.php"), "<?php\n$a = ;\n");
    // Never checked, syntax errors or not.
    script(QStringLiteral("pre_rollback.php"), "<?php\n}}}\n");

    KDToolLint lint(_dir.path());
    EXPECT_NE(lint.lint(Actions::LINTED_SCRIPTS), 0);
    const QString text = lint.errorText();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Lint error:\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Parse error:"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("post_stage.php"))) << text.toStdString();

    // Both broken scripts have to be repaired, since either would fail the run. The same object is
    // used again, so an earlier failure must not carry over.
    script(QStringLiteral("post_stage.php"), "<?php\n");
    script(QStringLiteral("pre_unstage.php"), "<?php\n");
    EXPECT_EQ(lint.lint(Actions::LINTED_SCRIPTS), 0) << lint.errorText().toStdString();
}

TEST_F(KDToolLintTest, AMissingInterpreterFails)
{
    script(QStringLiteral("pre_stage.php"), "<?php\n");
    // The second argument names the interpreter to run; this path does not exist, so the process
    // cannot start.
    KDToolLint lint(_dir.path(), _dir.filePath(QStringLiteral("no-such-php")));
    EXPECT_NE(lint.lint(Actions::LINTED_SCRIPTS), 0);
    EXPECT_FALSE(lint.errorText().isEmpty());
}

TEST_F(KDToolLintTest, AnInterpreterThatHangsIsAFailureNotAPass)
{
    // With exec, sleep takes over the shell's process, so ending the started process ends the
    // sleep too and leaves no child behind.
    const QString php = script(QStringLiteral("slow-php"), "#!/bin/sh\nexec sleep 60\n");
    QFile::setPermissions(php, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    script(QStringLiteral("pre_stage.php"), "<?php\n");
    KDToolLint lint(_dir.path(), php);
    // The limit has to expire well before the sleep does, because sleep would then exit with 0,
    // just as a successful check does.
    lint.setTimeout(300);
    EXPECT_EQ(lint.lint(Actions::LINTED_SCRIPTS), KDToolLint::FAILED);
    EXPECT_EQ(lint.errorText(), QStringLiteral("Lint error:\ntimed out"));
}

TEST_F(KDToolLintTest, PathsReachPhpAsOneArgumentWithoutAShell)
{
    const QString odd = script(QStringLiteral("a b;touch x.php"), "<?php\n");
    KDToolLint lint(_dir.path());
    // Split at the blank, the path would name files that do not exist and the check would fail.
    EXPECT_EQ(lint.lint(odd), 0) << lint.errorText().toStdString();
    EXPECT_FALSE(QFile::exists(_dir.filePath(QStringLiteral("x.php"))));
}
