// The pkgtool program as a developer runs it, in a temporary working directory.
#include "KDPackageHandler.h"
#include "TestFiles.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
// What one run left behind. The status stays -1 for a run that did not finish or was ended by a
// signal, a value no test expects, so a crash cannot pass for an exit code.
struct ToolRun
{
    int status = -1;
    QString out;
    QString err;
};

/// The entry names of an archive, sorted, as `unzip` lists them.
QStringList unzipList(const QString& archive)
{
    QProcess unzip;
    // Needs `unzip` on the PATH. With -Z1 it prints one entry name per line and nothing else;
    // folders keep their trailing slash, which is how the tests tell a folder entry from a file.
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive});
    EXPECT_TRUE(unzip.waitForFinished(60000));
    EXPECT_EQ(unzip.exitCode(), 0) << archive.toStdString();
    QStringList names = QString::fromLocal8Bit(unzip.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The order inside the archive does not count. The sort goes by character code, so capitals
    // come first: "data/LICENSE.txt" stands before "data/index.php", and lists written out in the
    // tests must follow that order. Duplicates are kept, so an entry packed twice shows.
    names.sort();
    return names;
}

// GoogleTest builds a new fixture for each test, so each starts in an empty directory of its own,
// removed with the fixture. Within one test the directory is shared by all runs, and later steps
// often build on what earlier ones left.
class PkgtoolProgramTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    // Runs the program once, from the temporary directory, and waits for its end. Arguments are
    // mostly relative names, so the messages quote them as typed and can be compared without
    // knowing where the directory lies.
    ToolRun pkgtool(const QStringList& args)
    {
        QProcess process;
        process.setWorkingDirectory(_dir.path());
        process.start(QStringLiteral(PKGTOOL_PROGRAM), args);
        ToolRun run;
        // False also when the program could not be started. After the kill a second, short wait
        // collects the process before the QProcess object goes; the run is returned with status -1
        // and empty texts, and the test is already marked as failed.
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished(10000);
            ADD_FAILURE() << "pkgtool did not finish: " << args.join(QLatin1Char(' ')).toStdString();
            return run;
        }
        // Qt's exit code means something only after a normal exit, so a crash is turned into -1.
        run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
        run.err = QString::fromLocal8Bit(process.readAllStandardError());
        return run;
    }
    // Gives the full path, for the test's own file access: the test process does not run in the
    // temporary directory, only the program does.
    QString path(const QString& relative) const { return _dir.filePath(relative); }
    // Tests name files in folders that do not exist yet, such as pkg/www/.htaccess, and count on
    // TestFiles::write to make them.
    QString write(const QString& relative, const QByteArray& text) { return TestFiles::write(path(relative), text); }

    QTemporaryDir _dir;
};

const QByteArray kHead = "<?xml version=\"1.0\"?>\n<package version=\"2.0\" "
                         "xmlns=\"http://www.kovo.example/server/deployment-descriptor/1.0\">\n";
}

TEST_F(PkgtoolProgramTest, HelpAndUsageErrorsEndWith255)
{
    // No arguments and --help give the same text and status; --help wins over the action that
    // follows it.
    for (const QStringList& args : {QStringList{}, QStringList{QStringLiteral("--help"), QStringLiteral("pack")}}) {
        const ToolRun run = pkgtool(args);
        EXPECT_EQ(run.status, 255);
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("pkgtool version 9.2\n\nUsage:\n        pkgtool --help | ")))
            << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("\nCommand line actions:\ncreate <application-name>\n\tCreate a skeleton for new application\n")));
        EXPECT_TRUE(run.err.contains(QStringLiteral("\n--php-exe=php-executable\n\tPHP executable to use for lint\n")));
        EXPECT_TRUE(run.out.isEmpty());
    }
    // With or without a value, the message names the bare option. The version line of the help is
    // left out here, and the usage follows at once.
    for (const QStringList& args : {QStringList{QStringLiteral("--foo=1"), QStringLiteral("pack")},
                                    QStringList{QStringLiteral("--foo"), QStringLiteral("pack")}}) {
        const ToolRun run = pkgtool(args);
        EXPECT_EQ(run.status, 255);
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("Unexpected param --foo\nUsage:\n        pkgtool --help | ")))
            << run.err.toStdString();
    }
}

TEST_F(PkgtoolProgramTest, ActionsWithoutTheirArgument)
{
    struct Case
    {
        const char* action;
        const char* message;
    };
    // The action without its argument is the whole command line. pack-library answers in the words
    // of pack.
    for (const Case& c : {Case{"validate", "validate command must take package descriptor argument"},
                          Case{"create", "create command must take application-name argument"},
                          Case{"create-library", "create-library command must take library-name argument"},
                          Case{"pack", "pack command must take source directory argument"},
                          Case{"pack-library", "pack command must take source directory argument"}}) {
        const ToolRun run = pkgtool({QString::fromUtf8(c.action)});
        EXPECT_EQ(run.status, 255) << c.action;
        // Compared as a whole: no usage text follows these messages, unlike those for an unknown
        // option or action.
        EXPECT_EQ(run.err, QString::fromUtf8(c.message) + QLatin1Char('\n')) << c.action;
    }
    // An unknown action (a single-dash word too) does nothing and keeps
    // status 0, with the usage on standard error.
    for (const char* word : {"frobnicate", "-h"}) {
        const ToolRun run = pkgtool({QString::fromUtf8(word)});
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("Unknown action %1 (pkgtool --help lists the actions and options)\n"
                                                      "Usage:\n        pkgtool --help | ")
                                           .arg(QString::fromUtf8(word))))
            << run.err.toStdString();
        // The validate line closes the usage text, so a usage line added after it would have to
        // change this check.
        EXPECT_TRUE(run.err.endsWith(QStringLiteral(
            "\n        pkgtool validate [--schema=<xsd-file>] <package-xml-descriptor-file>\n")))
            << run.err.toStdString();
    }
    const ToolRun missing = pkgtool({QStringLiteral("pack"), QStringLiteral("nowhere")});
    EXPECT_EQ(missing.status, 255);
    // The descriptor is looked for as deployment.xml in the given directory, and the path is shown
    // as built from the argument. The two spaces are part of the message.
    EXPECT_EQ(missing.err, QStringLiteral("nowhere/deployment.xml  does not exist!\n"));
}

TEST_F(PkgtoolProgramTest, AnApplicationSkeletonValidatesPacksAndDeploysBack)
{
    ToolRun run = pkgtool({QStringLiteral("create"), QStringLiteral("apps/My.App")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, QStringLiteral("Skeleton files were generated into apps/My.App\n"));
    // The package name is the last part of the path up to its dot: "apps/My.App" gives "My". The
    // greeting in index.php, by contrast, carries the argument in full.
    EXPECT_TRUE(TestFiles::read(path(QStringLiteral("apps/My.App/deployment.xml"))).contains("<name>My</name>"));
    EXPECT_TRUE(TestFiles::read(path(QStringLiteral("apps/My.App/data/index.php"))).contains("apps/My.App says hello"));
    EXPECT_EQ(QDir(path(QStringLiteral("apps/My.App/scripts"))).entryList(QDir::Files).size(), 10);

    run = pkgtool({QStringLiteral("validate"), QStringLiteral("apps/My.App/deployment.xml")});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("apps/My.App/deployment.xml is a valid descriptor file"))) << run.err.toStdString();

    // An older archive of the same name is replaced, not added to.
    write(QStringLiteral("My-0.1.kpk"), "stale");
    // Backslashes and a closing separator are accepted: the directories printed below read
    // apps/My.App/..., with plain slashes and none doubled. The status 0 also needs a PHP that
    // --lint can run, since a missing one makes the run end with 1.
    run = pkgtool({QStringLiteral("--lint"), QStringLiteral("pack"), QStringLiteral("apps\\My.App\\")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    // Without --output-dir the archive goes to the working directory, written as "./". Its name is
    // the package name, a hyphen and the release.
    EXPECT_EQ(run.out, QStringLiteral("Created ./My-0.1.kpk\n"));
    EXPECT_TRUE(run.err.contains(QStringLiteral("scripts-dir is set to        : apps/My.App/scripts\n")));
    EXPECT_TRUE(run.err.contains(QStringLiteral("src-dir is set to            : apps/My.App/data\n")));

    const QStringList names = unzipList(path(QStringLiteral("My-0.1.kpk")));
    // The folders have entries of their own beside their files. The ten hook scripts are added
    // below, then the list is sorted as unzipList sorts, or the comparison would fail on order
    // alone.
    QStringList expected = {QStringLiteral("data/"), QStringLiteral("data/LICENSE.txt"), QStringLiteral("data/index.php"),
                            QStringLiteral("deployment.xml"), QStringLiteral("scripts/")};
    for (const char* hook : {"pre_stage", "post_stage", "pre_activate", "post_activate", "pre_unstage", "post_unstage",
                             "pre_deactivate", "post_deactivate", "pre_rollback", "post_rollback"})
        expected.append(QStringLiteral("scripts/%1.php").arg(QString::fromUtf8(hook)));
    expected.sort();
    EXPECT_EQ(names, expected); // no README

    // The deployment library reads the archive back.
    QTemporaryDir work;
    KDPackageHandler handler(TestFiles::read(path(QStringLiteral("My-0.1.kpk"))), QStringLiteral("My-0.1.kpk"), work.path(), true);
    // initData runs before the handler is asked anything; if it throws, the test ends here instead
    // of comparing values that were not read.
    ASSERT_NO_THROW(handler.initData());
    EXPECT_TRUE(handler.isOk());
    EXPECT_EQ(handler.getPackageName(), QStringLiteral("My"));
    EXPECT_EQ(handler.getApplicationVersion(), QStringLiteral("0.1"));
}

TEST_F(PkgtoolProgramTest, ALibrarySkeletonPacksItsLibraryDirectory)
{
    ToolRun run = pkgtool({QStringLiteral("create-library"), QStringLiteral("libs/tool")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("libs/tool/library/LICENSE.txt"))));
    // A library has library/ where an application has data/, and no hook scripts.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("libs/tool/scripts"))));

    // A missing output directory is a failure, not a "Created" line.
    run = pkgtool({QStringLiteral("--output-dir=out/"), QStringLiteral("pack-library"), QStringLiteral("libs/tool")});
    // Status 1, where a missing argument gives 255: the command line was understood, but the work
    // failed.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();

    ASSERT_TRUE(QDir(_dir.path()).mkdir(QStringLiteral("out")));
    run = pkgtool({QStringLiteral("--output-dir=out/"), QStringLiteral("pack-library"), QStringLiteral("libs/tool")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    // The slash typed after "out" is not doubled in the printed path.
    EXPECT_EQ(run.out, QStringLiteral("Created out/tool-0.1.kpk\n"));
    const QStringList names = unzipList(path(QStringLiteral("out/tool-0.1.kpk")));
    // There is no "scripts/" entry here, though an application packed from options gets one even
    // when it has no scripts.
    EXPECT_EQ(names, (QStringList{QStringLiteral("deployment.xml"), QStringLiteral("library/"), QStringLiteral("library/LICENSE.txt")}));
}

TEST_F(PkgtoolProgramTest, PackingFromOptionsGivesTheScriptsEntryAndTheNameWithoutVersion)
{
    write(QStringLiteral("app/index.php"), "<?php echo 1;\n");
    write(QStringLiteral("deployment.xml"), kHead + "<name>shop</name><version><release></release></version></package>\n");
    // The option may follow the action. No source directory and no descriptor are named, so
    // deployment.xml in the working directory is used.
    const ToolRun run = pkgtool({QStringLiteral("pack"), QStringLiteral("--src-dir=app")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    // With an empty release the hyphen goes too: "shop.kpk", not "shop-.kpk".
    EXPECT_EQ(run.out, QStringLiteral("Created ./shop.kpk\n"));
    const QStringList names = unzipList(path(QStringLiteral("shop.kpk")));
    // The descriptor names no application directory, so the content of app/ lands at the archive's
    // root. "scripts/" is there as an entry although no scripts directory exists or was given.
    EXPECT_EQ(names, (QStringList{QStringLiteral("deployment.xml"), QStringLiteral("index.php"), QStringLiteral("scripts/")}));
}

TEST_F(PkgtoolProgramTest, ADescriptorWithoutScriptsDirPacksNoScripts)
{
    // The descriptor names an application directory but no scripts directory. That decides the
    // matter: the --scripts-dir option below has no effect, and hooks/pre_stage.php must not turn
    // up in the archive.
    write(QStringLiteral("pkg/deployment.xml"), kHead + "<name>shop</name><version><release>1.2</release></version><appdir>www</appdir></package>\n");
    // A name with a leading dot, which a plain directory listing leaves out, has to be packed as
    // well.
    write(QStringLiteral("pkg/www/.htaccess"), "deny\n");
    write(QStringLiteral("hooks/pre_stage.php"), "<?php\n");
    const ToolRun run = pkgtool({QStringLiteral("--scripts-dir=hooks"), QStringLiteral("pack"), QStringLiteral("pkg/")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QStringLiteral("scripts-dir is set to")));
    const QStringList names = unzipList(path(QStringLiteral("shop-1.2.kpk")));
    EXPECT_EQ(names, (QStringList{QStringLiteral("deployment.xml"), QStringLiteral("www/"), QStringLiteral("www/.htaccess")}));
}

TEST_F(PkgtoolProgramTest, FailuresAreReportedAsFailures)
{
    ASSERT_EQ(pkgtool({QStringLiteral("create"), QStringLiteral("app")}).status, 0);

    // A syntax error: PHP's message, the archive still written, the status says so.
    write(QStringLiteral("app/scripts/post_stage.php"), "<?php\nfunction (\n");
    ToolRun run = pkgtool({QStringLiteral("--lint"), QStringLiteral("pack"), QStringLiteral("app")});
    // The status is the one sign a calling script gets that lint found something, since the
    // archive exists all the same.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Lint error:\n"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Parse error:"))) << run.err.toStdString();
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("app-0.1.kpk"))));

    run = pkgtool({QStringLiteral("--lint"), QStringLiteral("--php-exe=/no/such/php"), QStringLiteral("pack"), QStringLiteral("app")});
    EXPECT_EQ(run.status, 1);
    // The archive of the run before is still there, so its existence would prove nothing; the
    // "Created" line shows that this run wrote one, although PHP could not be started.
    EXPECT_EQ(run.out, QStringLiteral("Created ./app-0.1.kpk\n"));

    // An invalid descriptor.
    write(QStringLiteral("bad.xml"), kHead + "<name>x</name>\n</package>\n");
    run = pkgtool({QStringLiteral("validate"), QStringLiteral("bad.xml")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Schema validation error, at line: 4 "))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("(element 'package')"))) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QStringLiteral("is a valid descriptor file")));

    run = pkgtool({QStringLiteral("--schema=none.xsd"), QStringLiteral("validate"), QStringLiteral("app/deployment.xml")});
    EXPECT_EQ(run.status, 1);
    // The descriptor is a fresh skeleton, so the schema that is not there is the only thing to
    // complain about.
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("Unable to find the schema file  none.xsd"))) << run.err.toStdString();

    // A skeleton that cannot be written: no success line.
    write(QStringLiteral("file"), "x");
    // The parent is a plain file, so the directory cannot be made even by root; a test built on
    // permissions would pass or fail depending on the user.
    run = pkgtool({QStringLiteral("create"), QStringLiteral("file/app")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.contains(QStringLiteral("Cannot create the directory"))) << run.err.toStdString();

    // An unparsable descriptor ends the pack before any archive.
    write(QStringLiteral("broken/deployment.xml"), "<package>");
    write(QStringLiteral("src/a.php"), "<?php\n");
    run = pkgtool({QStringLiteral("--src-dir=src"), QStringLiteral("--package-descriptor=broken/deployment.xml"), QStringLiteral("pack")});
    // A descriptor that cannot be parsed or read gives 255, unlike the failed lint above, which
    // gives 1 and keeps its archive.
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(run.err.contains(QStringLiteral("descriptor-file prase error:"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.endsWith(QStringLiteral(", in broken/deployment.xml\n"))) << run.err.toStdString();
    run = pkgtool({QStringLiteral("--src-dir=src"), QStringLiteral("--package-descriptor=none.xml"), QStringLiteral("pack")});
    EXPECT_EQ(run.status, 255);
    // The reason after the colon is the system's own text for ENOENT. Comparing the whole of
    // standard error shows that nothing else is printed after it.
    EXPECT_EQ(run.err, QStringLiteral("descriptor-file none.xml cannot be read: No such file or directory\n"));
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
}

// Whatever stops a validation, its message names the file it is about and
// no success line follows.
TEST_F(PkgtoolProgramTest, EveryValidationErrorNamesTheFile)
{
    // Gives the last case a valid descriptor, so that its error can come from the broken schema
    // alone.
    ASSERT_EQ(pkgtool({QStringLiteral("create"), QStringLiteral("app")}).status, 0);
    write(QStringLiteral("invalid.xml"), kHead + "<name>x</name>\n</package>\n");
    write(QStringLiteral("broken.xml"), "<package");
    write(QStringLiteral("broken.xsd"), "<xs:schema");
    ASSERT_TRUE(QDir(_dir.path()).mkdir(QStringLiteral("folder.xml")));
    // `said` is the end of the message, where the file is named as it was typed: the missing file
    // is tried with a relative and with an absolute path, and each must come back unchanged.
    const struct
    {
        QStringList args;
        QString said;
    } cases[] = {
        {{QStringLiteral("validate"), QStringLiteral("none.xml")},
         QStringLiteral("Schema validation error: none.xml does not exist\n")},
        {{QStringLiteral("validate"), path(QStringLiteral("none.xml"))},
         QStringLiteral("Schema validation error: %1 does not exist\n").arg(path(QStringLiteral("none.xml")))},
        {{QStringLiteral("validate"), QStringLiteral("folder.xml")},
         QStringLiteral("Schema validation error: folder.xml is a directory, not a descriptor file\n")},
        {{QStringLiteral("validate"), QStringLiteral("invalid.xml")},
         QStringLiteral("(element 'package'), in invalid.xml\n")},
        {{QStringLiteral("validate"), QStringLiteral("broken.xml")},
         QStringLiteral(", in broken.xml\n")},
        {{QStringLiteral("--schema=broken.xsd"), QStringLiteral("validate"), QStringLiteral("app/deployment.xml")},
         QStringLiteral(", in the schema broken.xsd\n")},
    };
    for (const auto& c : cases) {
        const ToolRun run = pkgtool(c.args);
        const std::string what = c.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("Schema validation error"))) << run.err.toStdString();
        EXPECT_TRUE(run.err.endsWith(c.said)) << what << ": " << run.err.toStdString();
        // Errors without a place in the file, such as a missing one, must not claim a position of
        // zero.
        EXPECT_FALSE(run.err.contains(QStringLiteral("line: 0 column 0"))) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QStringLiteral("is a valid descriptor file"))) << what;
        EXPECT_TRUE(run.out.isEmpty()) << what;
    }
}

// Pack's reader names the descriptor it could not read, as validation does,
// and refuses what validation refuses, with the words the deployment daemon
// uses for the same file.
TEST_F(PkgtoolProgramTest, PacksParseErrorNamesItsFile)
{
    const QByteArray flood = "<?xml version=\"1.0\"?>\n<!DOCTYPE package [\n<!ENTITY big \"" + QByteArray(4000, 'x')
                             + "\">\n]>\n" + kHead.mid(kHead.indexOf('\n') + 1) + "<name>"
                             + QByteArray("&big;").repeated(270)
                             + "</name>\n<version><release>1.0</release></version>\n</package>\n";
    const struct
    {
        const char* title;
        QByteArray descriptor;
        const char* error;
    } cases[] = {
        {"cut short", "<package>\n", "Premature end of document.; Line: 2"},
        {"entities beyond the bound", flood,
         "Entities expand to more than 1048576 characters or 10000 expansions in all; Line: 6"},
    };
    write(QStringLiteral("app/data/index.php"), "<?php\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        write(QStringLiteral("app/deployment.xml"), c.descriptor);
        const ToolRun run = pkgtool({QStringLiteral("pack"), QStringLiteral("app")});
        EXPECT_EQ(run.status, 255);
        // This error comes on standard output, while the descriptor errors of packing with
        // --package-descriptor are looked for on standard error.
        EXPECT_TRUE(run.out.contains(
            QStringLiteral("ERROR: Failed to parse deployment.xml file. Error: %1, in app/deployment.xml\n")
                .arg(QLatin1String(c.error))))
            << run.out.toStdString();
        // Looks for an archive of any name, since without a readable descriptor there is no name
        // to expect.
        EXPECT_TRUE(QDir(_dir.path()).entryList({QStringLiteral("*.kpk")}, QDir::Files).isEmpty());
    }
    // Validation refuses the same file with the same reason.
    const ToolRun validated = pkgtool({QStringLiteral("validate"), QStringLiteral("app/deployment.xml")});
    // The file is the one the last case of the loop left, so the flood has to stay last.
    // Validation ends with 1 where pack ends with 255, and its text goes straight from the reason
    // to the file.
    EXPECT_EQ(validated.status, 1);
    EXPECT_TRUE(validated.err.contains(QStringLiteral(
        "Entities expand to more than 1048576 characters or 10000 expansions in all, in app/deployment.xml")))
        << validated.err.toStdString();
}

// A package without a name would be written as "-<version>.kpk": it is
// refused, with the reason, and nothing is written or replaced.
TEST_F(PkgtoolProgramTest, APackageWithoutANameIsRefused)
{
    write(QStringLiteral("src/index.php"), "<?php\n");
    // The very name the archive would get from an empty name and release 0.1, put there first so
    // that a replacement would show.
    write(QStringLiteral("-0.1.kpk"), "not ours to replace");
    // Empty, blank and absent names are all refused; the last case shows that the message says
    // "library" for pack-library.
    const struct
    {
        const char* action;
        QByteArray name;
        const char* kind;
    } cases[] = {
        {"pack", "<name></name>", "application"},
        {"pack", "<name>  </name>", "application"},
        {"pack", "", "application"},
        {"pack-library", "<name></name>", "library"},
    };
    for (const auto& c : cases) {
        write(QStringLiteral("pkg/deployment.xml"), kHead + c.name + "<version><release>0.1</release></version></package>\n");
        // Sources and descriptor both come from options, so no source directory is given and the
        // missing name is what stops the pack.
        const ToolRun run = pkgtool({QStringLiteral("--src-dir=src"), QStringLiteral("--package-descriptor=pkg/deployment.xml"),
                                     QString::fromLatin1(c.action)});
        EXPECT_EQ(run.status, 255) << c.action << " " << c.name.constData();
        EXPECT_TRUE(run.err.endsWith(
            QStringLiteral("pkg/deployment.xml names no %1 (its <name> is empty or missing): no package is written\n")
                .arg(QLatin1String(c.kind))))
            << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        // The list must hold the planted file and nothing more, and the next check that its
        // content is untouched; together they rule out both a new archive and a replaced one.
        EXPECT_EQ(QDir(_dir.path()).entryList({QStringLiteral("*.kpk")}, QDir::Files), QStringList{QStringLiteral("-0.1.kpk")});
        EXPECT_EQ(TestFiles::read(path(QStringLiteral("-0.1.kpk"))), QByteArray("not ours to replace"));
    }
}

TEST_F(PkgtoolProgramTest, TheInstallStepShipsTheSchema)
{
    // Asks just that the file has content. That it works as a schema is shown by the last test,
    // which copies it into an installation and validates with it.
    EXPECT_EQ(TestFiles::read(QStringLiteral(KOVO_SOURCE_DIR "/dist/share/deployment.xsd")).isEmpty(), false);
}

TEST_F(PkgtoolProgramTest, CreatingOverAnExistingSkeletonNeedsOverwrite)
{
    ASSERT_EQ(pkgtool({QStringLiteral("create"), QStringLiteral("app")}).status, 0);
    // Kept to compare with what --overwrite writes later.
    const QByteArray script = TestFiles::read(path(QStringLiteral("app/scripts/pre_stage.php")));
    EXPECT_TRUE(script.startsWith("<?php\n/* The script pre_stage.php will be executed before the staging process begins."));
    // The two blanks after the comment's end are part of the generated text.
    EXPECT_TRUE(script.endsWith(" *   in hook scripts\n */  \n"));
    write(QStringLiteral("app/scripts/pre_stage.php"), "changed");
    write(QStringLiteral("app/data/index.php"), "<?php echo 'mine';\n");
    write(QStringLiteral("app/data/mine.php"), "<?php\n");
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("app/README"))));

    // The user's edited files stay: nothing is written, not even the
    // missing README, and every file that is in the way is named.
    ToolRun run = pkgtool({QStringLiteral("create"), QStringLiteral("app")});
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    // Thirteen: ten scripts, index.php, LICENSE.txt and deployment.xml. The README would be the
    // fourteenth but was removed above. The paths start with the argument as typed, and the order
    // is the program's own, not alphabetical.
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("create would replace 13 existing file(s) and writes none of them:\n"
                                                  "  app/data/index.php\n  app/data/LICENSE.txt\n  app/deployment.xml\n")))
        << run.err.toStdString();
    // The message ends with the command that would do it, ready to be typed, with the action and
    // name of this run.
    EXPECT_TRUE(run.err.endsWith(QStringLiteral("pkgtool --overwrite create app replaces them.\n"))) << run.err.toStdString();
    EXPECT_EQ(TestFiles::read(path(QStringLiteral("app/scripts/pre_stage.php"))), "changed");
    EXPECT_EQ(TestFiles::read(path(QStringLiteral("app/data/index.php"))), "<?php echo 'mine';\n");
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("app/README"))));

    // A link where a skeleton file goes counts as a file, even a dangling one
    // (writing would follow it out of the skeleton).
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("lib/library"))));
    // The link's target does not exist, and QFile::exists follows links, so it would report no
    // file here. To find the link, the program has to look at the link itself.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("nowhere/LICENSE.txt")), path(QStringLiteral("lib/library/LICENSE.txt"))));
    run = pkgtool({QStringLiteral("create-library"), QStringLiteral("lib")});
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("create-library would replace 1 existing file(s) and writes none of them:\n"
                                                  "  lib/library/LICENSE.txt\n")))
        << run.err.toStdString();
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("lib/deployment.xml"))));
    // Nothing was made at the link's target, so the refusal came before any write.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("nowhere"))));

    // With the option the skeleton's files are written again; other files stay.
    run = pkgtool({QStringLiteral("--overwrite"), QStringLiteral("create"), QStringLiteral("app")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, QStringLiteral("Skeleton files were generated into app\n"));
    // Byte for byte the script of the first run, so the user's "changed" is gone. mine.php belongs
    // to no skeleton and is left alone.
    EXPECT_EQ(TestFiles::read(path(QStringLiteral("app/scripts/pre_stage.php"))), script);
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("app/README"))));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("app/data/mine.php"))));
}

// Directories compared by their cleaned paths: scripts beside the application
// directory reached through ".." are packed (under the descriptor's scripts
// directory, cleaned), and an application directory written "." that holds
// the descriptor packs it once.
TEST_F(PkgtoolProgramTest, ScriptsAndDescriptorArePlacedByTheirCleanedPaths)
{
    // "data/../hooks" is the same folder as "hooks". The archive must use the short form, since an
    // entry with ".." in it would not match the folder's place in the package.
    write(QStringLiteral("pkg/deployment.xml"), kHead + "<name>shop</name><version><release>1</release></version>"
                                                       "<appdir>data</appdir><scriptsdir>data/../hooks</scriptsdir></package>\n");
    write(QStringLiteral("pkg/data/index.php"), "<?php\n");
    write(QStringLiteral("pkg/hooks/pre_stage.php"), "<?php\n");
    ToolRun run = pkgtool({QStringLiteral("pack"), QStringLiteral("pkg")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(unzipList(path(QStringLiteral("shop-1.kpk"))),
              (QStringList{QStringLiteral("data/"), QStringLiteral("data/index.php"), QStringLiteral("deployment.xml"),
                           QStringLiteral("hooks/"), QStringLiteral("hooks/pre_stage.php")}));

    // With "." the application directory is the package directory itself, so deployment.xml is
    // found twice, as the descriptor and as one of the application's files. It must be packed
    // once, and without a "./" entry.
    write(QStringLiteral("one/deployment.xml"), kHead + "<name>one</name><version><release>1</release></version>"
                                                       "<appdir>.</appdir></package>\n");
    write(QStringLiteral("one/index.php"), "<?php\n");
    run = pkgtool({QStringLiteral("pack"), QStringLiteral("one")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(unzipList(path(QStringLiteral("one-1.kpk"))),
              (QStringList{QStringLiteral("deployment.xml"), QStringLiteral("index.php")}));
}

TEST_F(PkgtoolProgramTest, TheSchemaComesFromTheProgramsOwnInstallation)
{
    // The program copied into an installation of its own: that
    // installation's share/ is used, whatever the build's prefix holds.
    const QString own = path(QStringLiteral("elsewhere"));
    // The copy goes into a bin/ folder because the program's own schema is expected in the share/
    // folder beside it.
    ASSERT_TRUE(QDir().mkpath(own + QStringLiteral("/bin")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(PKGTOOL_PROGRAM), own + QStringLiteral("/bin/pkgtool")));
    ASSERT_TRUE(QFile::setPermissions(own + QStringLiteral("/bin/pkgtool"), QFile::ReadOwner | QFile::ExeOwner));
    // The skeleton is made with the build's program; only validation runs from the copy.
    ASSERT_EQ(pkgtool({QStringLiteral("create"), QStringLiteral("app")}).status, 0);

    // The fixture's pkgtool() starts the build's program, so the copy needs a start of its own.
    // Each call expects status 0: whichever schema is chosen, it has to accept the skeleton.
    const auto validate = [&] {
        QProcess process;
        process.setWorkingDirectory(_dir.path());
        process.start(own + QStringLiteral("/bin/pkgtool"), {QStringLiteral("validate"), QStringLiteral("app/deployment.xml")});
        EXPECT_TRUE(process.waitForFinished(120000));
        EXPECT_EQ(process.exitCode(), 0);
        return QString::fromLocal8Bit(process.readAllStandardError());
    };
    // Without a schema of its own: the build's prefix, then the built-in copy.
    const QString prefixSchema = QStringLiteral(KOVO_INSTALL_PREFIX "/share/deployment.xsd");
    // What the copy falls back to depends on the machine: the schema under the install prefix if
    // one is installed there, else the one built into the program, whose path with ":/" is a Qt
    // resource. The test makes the same choice, so it holds on both.
    const QString fallback = QFile::exists(prefixSchema) ? prefixSchema : QStringLiteral(":/xml/deployment.xsd");
    // This call has to come before the schema is written below, or the fallback would not be
    // reached.
    QString err = validate();
    EXPECT_TRUE(err.startsWith(QStringLiteral("Using schema:  ") + fallback + QLatin1Char('\n'))) << err.toStdString();

    TestFiles::write(own + QStringLiteral("/share/deployment.xsd"),
                     TestFiles::read(QStringLiteral(KOVO_SOURCE_DIR "/dist/share/deployment.xsd")));
    err = validate();
    // With a schema in its own share/, the copy uses that one even if the install prefix has
    // another.
    EXPECT_TRUE(err.startsWith(QStringLiteral("Using schema:  ") + own + QStringLiteral("/share/deployment.xsd\n")))
        << err.toStdString();
}
