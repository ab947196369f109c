// A DEPLOY task of an application package through the daemon's own pass:
// the rows the GUI writes before it, the package bytes in the database, the
// real alias writer, PHP hooks under php8.2 and the node agent played by a
// consumer of NCA_TASKS. The status row goes UPLOADING -> STAGING ->
// ACTIVATING -> ACTIVE, or stops in the error state of the failing step.
#include "../AppDeployFixture.h"
#include "../NcaTaskConsumer.h"

#include "EntityDescriptors.h"
#include "KDCommon.h"
#include "KDDeploymentManager.h"
#include "KDeplTask.h"
#include "KXmlNestingCheck.h"
#include "PlantedNames.h"
#include "TestSqlScript.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include <cerrno>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using KDApplicationDeployTest = AppDeployFixture;
} // namespace

TEST_F(KDApplicationDeployTest, AnApplicationPackageBecomesAnActiveApplicationOnItsVhost)
{
    QStringList seen;
    // The id is needed for the directory name: version 2.1.0 with version id 1 is placed in
    // 2.1.0_1.
    const int versionId =
        queueDeploy(QStringLiteral("http://<default-server>/shop"), descriptor(QStringLiteral("shop"), QStringLiteral("2.1.0")),
                    {{QStringLiteral("app/public/index.php"), "<?php echo 'shop';"},
                     {QStringLiteral("scripts/post_stage.php"), "<?php exit(0);"}});
    // Created before the pass, since the daemon's request to the node agent has to be answered
    // while the deploy is under way.
    NcaTaskConsumer agent(ncaDb(), {}, true);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(status(), QStringLiteral("ACTIVE:")) << apdLog().toStdString();
    const QString versionDir = install.path(QStringLiteral("var/apps/http/__default__/0/shop/2.1.0_%1").arg(versionId));
    EXPECT_EQ(TestFiles::read(versionDir + QStringLiteral("/public/index.php")), QByteArray("<?php echo 'shop';"));
    EXPECT_EQ(column(QStringLiteral("SELECT install_path FROM deployment_app_status")), QStringList{versionDir});
    const QString active = install.path(QStringLiteral("var/apps/http/__default__/0/shop/active"));
    // The link leads to the document root within the version directory, while the row's
    // install_path names the version directory itself.
    EXPECT_EQ(QFileInfo(active).symLinkTarget(), versionDir + QStringLiteral("/public"));
    // The web server's file names the link and not the version directory, so it stays valid when
    // another version becomes active and only the link moves.
    EXPECT_TRUE(TestFiles::read(vhosts + QStringLiteral("/http/__default__/0/98_shop.conf")).contains(active.toUtf8()));
    // The whole deploy may ask the node agent for just one task.
    EXPECT_EQ(agent.taskIds(), QList<int>{38});
    EXPECT_EQ(audit(), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_EQ(column(QStringLiteral("SELECT name || '|' || version || '|' || webserver_path FROM deployment_apps_info")),
              QStringList{QStringLiteral("Shop|2.1.0|%1").arg(active)});
    EXPECT_EQ(column(QStringLiteral("SELECT status FROM deployment_apps_vhosts_status")), QStringList{QStringLiteral("ATTACHED")});
    EXPECT_EQ(column(QStringLiteral("SELECT health_status FROM deployment_app_status")), QStringList{QStringLiteral("HEALTH_OK")});
    // A finished task leaves the queue, so the next pass does not pick it up again.
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")), QStringList{QStringLiteral("0")});
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Application on http://<default-server>/shop was successfully deployed")));
    // Through every state in order.
    const QString log = apdLog();
    int at = 0;
    // Each search starts where the state before was found, so the lines must come in this order.
    // The text for ACTIVE does not match the one for ACTIVATING, as they differ at the sixth
    // letter. A missing state gives -1, which is never greater than at - 1 while `at` is 0 or
    // more.
    for (const char* state : {"UPLOADING", "STAGING", "ACTIVATING", "ACTIVE"}) {
        const int next = log.indexOf(QStringLiteral("Updating http://<default-server>/shop status to %1").arg(QLatin1String(state)), at);
        EXPECT_GT(next, at - 1) << state;
        at = next;
    }
}

// Each case breaks the deploy at one step. Whatever the step, the row holds its error state and
// message, the audit goes 1 then 3, and the task is gone.
TEST_F(KDApplicationDeployTest, EachFailingStepLeavesItsErrorStateAndTheAuditEndsWithFailure)
{
    struct Case
    {
        const char* title;
        QByteArray packageDescriptor;
        ZipFixture::Entries files;
        // The state must match in full up to the colon, while the message need only occur in the
        // row's text, unless `whole` is set.
        const char* state;
        const char* message;
        // The name in the package's database row, separate from the name in the descriptor. Only
        // the case that tests this name sets it to something other than "shop".
        QString packageName = QStringLiteral("shop");
        /// The message is the whole of the row's text, as the hook's failure text is given.
        bool whole = false;
    };
    // Builds a descriptor with a free choice of both directories. Both values go into one arg()
    // call, so the text of the first is not searched for markers when the second is put in.
    const auto withDirs = [](const char* appDir, const char* docRoot) {
        return QStringLiteral("<?xml version=\"1.0\"?><package version=\"2.0\"><name>shop</name><version><release>1.0"
                              "</release></version><appdir>%1</appdir><docroot>%2</docroot></package>")
            .arg(QLatin1String(appDir), QLatin1String(docRoot))
            .toUtf8();
    };
    // Names and paths that climb out of their directory are refused while uploading, before any
    // file is placed. A missing version is noticed later, in staging, and a hook's exit code 1
    // counts against the step it belongs to, here activation.
    const QList<Case> cases{
        {"escaping name", descriptor(QStringLiteral("shop"), QStringLiteral("1.0")), {{QStringLiteral("app/public/x"), "x"}},
         "UPLOADING_ERROR", "Refused package name or version", QStringLiteral("../../evil")},
        {"escaping appdir", withDirs("../../evil", "../../evil/public"), {{QStringLiteral("app/public/x"), "x"}},
         "UPLOADING_ERROR", "leaves the package"},
        {"escaping docroot", withDirs("app", "app/../../../etc"), {{QStringLiteral("app/public/x"), "x"}},
         "UPLOADING_ERROR", "leaves the package"},
        {"no version", descriptor(QStringLiteral("shop"), QString()), {{QStringLiteral("app/public/x"), "x"}}, "STAGING_ERROR",
         "Unable to retrieve application version in http://<default-server>/shop"},
        {"escaping version", descriptor(QStringLiteral("shop"), QStringLiteral("../../../evil")),
         {{QStringLiteral("app/public/x"), "x"}}, "UPLOADING_ERROR", "Refused application version"},
        {"pre_activate fails", descriptor(QStringLiteral("shop"), QStringLiteral("1.0")),
         {{QStringLiteral("app/public/x"), "x"}, {QStringLiteral("scripts/pre_activate.php"), "<?php echo 'no'; exit(1);"}},
         "ACTIVATING_ERROR", "pre_activate.php error: no", QStringLiteral("shop"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The cases share one database, so the rows and the audit of the case before are removed.
        // The task needs no clearing, as every case ends by checking that none is left.
        sql(QStringLiteral("DELETE FROM deployment_app_status"));
        sql(QStringLiteral("DELETE FROM deployment_apps"));
        nca(QStringLiteral("DELETE FROM NCA_AUDIT_PROGRESS"));
        queueDeploy(QStringLiteral("http://<default-server>/shop"), c.packageDescriptor, c.files, c.packageName);
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
        const QString state = status();
        EXPECT_TRUE(state.startsWith(QLatin1String(c.state) + QLatin1Char(':'))) << state.toStdString();
        EXPECT_TRUE(state.contains(QLatin1String(c.message))) << state.toStdString();
        // Compares the entire text, so nothing may stand before or after the hook's own words,
        // such as the name of the application.
        if (c.whole) {
            EXPECT_EQ(state, QLatin1String(c.state) + QLatin1Char(':') + QLatin1String(c.message));
        }
        EXPECT_EQ(audit(), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
        EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")), QStringList{QStringLiteral("0")});
    }
    // The log names the application and its version where the row does not.
    EXPECT_TRUE(apdLog().contains(QStringLiteral("shop version 1.0: pre_activate.php error: no")))
        << apdLog().toStdString();
    // Nothing escaped the applications directory.
    EXPECT_FALSE(QFileInfo::exists(install.path(QStringLiteral("evil"))));
    // From var/apps one step up leads to var and two lead to the installation's root, so these are
    // the two places a name like "../../evil" could have reached.
    EXPECT_FALSE(QFileInfo::exists(install.path(QStringLiteral("var/evil"))));
}

// A document nested this deep could exhaust the stack of a reader that calls itself for each
// level. The first case expects a refusal with the reason; the second stands for a task that
// already ended one run and must not be tried again.
TEST_F(KDApplicationDeployTest, ADescriptorNestedTooDeepEndsAsUploadingErrorAndTooManyPickupsAsInternalError)
{
    // 200,000 elements deep, about 1.4 MB: the GUI's copy and the package's.
    QByteArray deep = "<?xml version=\"1.0\"?><package><name>shop</name><version><release>1.0</release></version>"
                      "<appdir>app</appdir>";
    // Each level takes three bytes to open and four to close, so 200,000 levels make 1,400,000
    // bytes.
    deep += QByteArray("<x>").repeated(200000) + QByteArray("</x>").repeated(200000) + "</package>";
    struct Case
    {
        const char* title;
        // Written to task_executions_count before the pass. With 0 the descriptor is read and
        // refused for its depth; with 1 the task is refused for its pickups and the descriptor's
        // own fault is not reported.
        int earlierPickups;
        const char* message;
    };
    for (const Case& c : {Case{"first pickup", 0, "XML elements nested deeper than 256 levels"},
                          Case{"picked up again after a crash", 1, "Internal server error"}}) {
        SCOPED_TRACE(c.title);
        sql(QStringLiteral("DELETE FROM deployment_app_status"));
        sql(QStringLiteral("DELETE FROM deployment_apps"));
        nca(QStringLiteral("DELETE FROM NCA_AUDIT_PROGRESS"));
        // The same bytes go into the package row and into the package itself, so neither copy
        // could be read in place of the other.
        queueDeploy(QStringLiteral("http://<default-server>/shop"), deep, {{QStringLiteral("app/public/x"), "x"}});
        sql(QStringLiteral("UPDATE deployment_tasks SET task_executions_count = %1").arg(c.earlierPickups));
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
        const QString state = status();
        EXPECT_TRUE(state.startsWith(QLatin1String("UPLOADING_ERROR:"))) << state.toStdString();
        // Only part of the message is compared, because the reader's text stands within a longer
        // one.
        EXPECT_TRUE(state.contains(QLatin1String(c.message))) << state.toStdString();
        EXPECT_EQ(audit(), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
        // The row leaves the queue: the node's later tasks do not wait behind it.
        EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")), QStringList{QStringLiteral("0")});
    }
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Failed to execute deploy task. Too many retries."))) << apdLog().toStdString();
}

namespace
{
/// An application descriptor whose document type declares `declarations`;
/// its name's text, `name`, lies on line 6 when there is one declaration.
QByteArray withEntities(const QByteArray& declarations, const QByteArray& name)
{
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE package [\n" + declarations + "\n]>\n<package version=\"2.0\">\n<name>"
           + name + "</name><version><release>1.0</release></version><appdir>app</appdir><docroot>app/public</docroot>"
           + "<scriptsdir>scripts</scriptsdir></package>\n";
}
} // namespace

// The package tool refuses such a descriptor in validate and pack; the
// daemon, which is what a hostile package reaches, refuses it with the same
// words before any reader expands it (so in a few MB, whatever the entities
// stand for), in the GUI's copy and in the package's own.
TEST_F(KDApplicationDeployTest, ADescriptorWhoseEntitiesExpandBeyondTheBoundEndsAsUploadingErrorAndPlacesNothing)
{
    // 270 references to 4,000 characters make 1,080,000, just over the bound of 1,048,576; 262 of
    // them, 1,048,000, would still fit. With only 270 expansions the other bound of 10,000 is far
    // off, so this case tests the count of characters.
    const QByteArray big = "<!ENTITY big \"" + QByteArray(4000, 'x') + "\">";
    const QByteArray flood = withEntities(big, QByteArray("&big;").repeated(270));
    // Seven levels of ten references over ten characters: 10^8 characters.
    QByteArray laughs = "<!ENTITY e0 \"0123456789\">";
    for (int i = 1; i <= 7; ++i)
        laughs += "<!ENTITY e" + QByteArray::number(i) + " \"" + ("&e" + QByteArray::number(i - 1) + ";").repeated(10)
                  + "\">";
    struct Case
    {
        const char* title;
        QByteArray taskCopy; ///< empty: the package's own
        // Goes into the package. When it differs from taskCopy, the daemon has to check the second
        // descriptor it reads as well as the first.
        QByteArray packageCopy;
        const char* message;
    };
    const QString reason =
        QStringLiteral("Entities expand to more than 1048576 characters or 10000 expansions in all (line 6)");
    // The start of the message tells which copy was refused: this text for the one in the database
    // row, the one about the descriptor file for the one in the package.
    const char* const rowsCopy = "Unable to read the package descriptor of shop. Bad XML file contents: ";
    for (const Case& c :
         {Case{"270 references to 4,000 characters", flood, flood, rowsCopy},
          Case{"10^8 characters from a few hundred bytes", withEntities(laughs, "&e7;"), withEntities(laughs, "&e7;"),
               rowsCopy},
          Case{"in the package's copy only", descriptor(QStringLiteral("shop"), QStringLiteral("1.0")), flood,
               "Unable read descriptor file "}}) {
        SCOPED_TRACE(c.title);
        sql(QStringLiteral("DELETE FROM deployment_app_status"));
        sql(QStringLiteral("DELETE FROM deployment_apps"));
        nca(QStringLiteral("DELETE FROM NCA_AUDIT_PROGRESS"));
        // A hook is packed so that the test can tell from the log that none was started.
        queueDeploy(QStringLiteral("http://<default-server>/shop"), c.packageCopy,
                    {{QStringLiteral("app/public/index.php"), "<?php"},
                     {QStringLiteral("scripts/pre_stage.php"), "<?php exit(0);"}});
        // queueDeploy has stored the package's descriptor in the row. It is replaced here so that
        // the two copies can differ. The text is bound as a value because descriptors contain
        // quotes, which would end a literal in the statement.
        KDbConnectionPtr connection = daemon->database()->getConnection();
        QSqlQuery query(connection->getDatabase());
        query.prepare(QStringLiteral("UPDATE deployment_packages SET package_descriptor = ?"));
        query.addBindValue(QString::fromUtf8(c.taskCopy));
        ASSERT_TRUE(query.exec());
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
        const QString state = status();
        // Start and end are compared apart, because the message about the package's copy has the
        // path of the unpacked file between them, and that path differs from run to run.
        EXPECT_TRUE(state.startsWith(QStringLiteral("UPLOADING_ERROR:") + QLatin1String(c.message)))
            << state.toStdString();
        EXPECT_TRUE(state.endsWith(reason)) << state.toStdString();
        EXPECT_EQ(audit(), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
        EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")), QStringList{QStringLiteral("0")});
        // Nothing placed, no hook run, nothing left unpacked.
        EXPECT_FALSE(QFileInfo::exists(install.path(QStringLiteral("var/apps/http/__default__/0/shop"))));
        EXPECT_FALSE(apdLog().contains(QStringLiteral("Executing pre_stage.php")));
        // The daemon unpacks below tmp/apd. A refused package must not leave its unpacked files
        // there, although the package's own copy can be read only after something was unpacked.
        const QDir scratch(daemon->config()->getTempDir() + QStringLiteral("/apd"));
        EXPECT_TRUE(scratch.entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    }
}

// The entities as the parsers expand them (the deployment library's table),
// in the GUI's copy of the descriptor or only in the package's own, in each
// encoding: a refusal ends as UPLOADING_ERROR with the bound's reason from
// that copy's reader, places nothing and expands nothing (the daemon's
// memory stays within a few MB of what an ordinary deploy takes); what every
// reader takes is deployed.
TEST_F(KDApplicationDeployTest, EntitiesAreBoundAsTheParsersExpandThemInBothCopiesOfTheDescriptor)
{
    using namespace EntityDescriptors;
    const QString baseUrl = QStringLiteral("http://<default-server>/shop");
    // Added to each shape so that the accepted ones are complete packages that can really be
    // deployed, not merely parsed.
    const QString dirs = QStringLiteral("<appdir>app</appdir><docroot>app/public</docroot>");
    const QString shopDir = install.path(QStringLiteral("var/apps/http/__default__/0/shop"));
    // Taken before the first shape, because ru_maxrss is the highest value the process ever
    // reached and does not fall again. The difference at the end is therefore the growth of the
    // peak over all shapes.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    for (const Shape& shape : shapes()) {
        for (const Encoding encoding : encodingsOf(shape)) {
            // The first round puts the shape in both copies. The second leaves it only in the
            // package, so that the first reader passes and the second has to refuse it.
            for (const bool packageOnly : {false, true}) {
                // A shape that is accepted has no refusal to place, so testing it in the package's
                // copy alone would add nothing.
                if (packageOnly && !shape.refusedAt)
                    continue;
                SCOPED_TRACE(std::string(shape.title) + " in " + encodingName(encoding) +
                             (packageOnly ? ", the package's copy only" : ""));
                sql(QStringLiteral("DELETE FROM deployment_app_status"));
                sql(QStringLiteral("DELETE FROM deployment_apps"));
                nca(QStringLiteral("DELETE FROM NCA_AUDIT_PROGRESS"));
                // The test keeps the descriptor as text and encodes it only for the package. The
                // database row holds the decoded text whatever the encoding is.
                const QString text = EntityDescriptors::text(shape, encoding, QString(), dirs);
                const int versionId =
                    queueDeploy(baseUrl, bytes(text, encoding), {{QStringLiteral("app/public/index.php"), "<?php"}},
                                QStringLiteral("shop"), QStringLiteral("1.0"));
                QSqlQuery query(daemon->database()->getConnection()->getDatabase());
                query.prepare(QStringLiteral("UPDATE deployment_packages SET package_descriptor = ?"));
                // For the package-only round the row gets an ordinary descriptor, which the first
                // reader accepts.
                query.addBindValue(
                    packageOnly ? QString::fromUtf8(descriptor(QStringLiteral("shop"), QStringLiteral("1.0"))) : text);
                ASSERT_TRUE(query.exec());
                NcaTaskConsumer agent(ncaDb(), {}, true);
                EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
                const QString state = status();
                const QString versionDir = shopDir + QStringLiteral("/1.0_%1").arg(versionId);
                EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")),
                          QStringList{QStringLiteral("0")});
                // Shapes within the bounds have to be deployed all the way, which guards against a
                // check that refuses too much. They leave the loop here, since what follows holds
                // for refusals only.
                if (!shape.refusedAt) {
                    EXPECT_EQ(state, QStringLiteral("ACTIVE:")) << apdLog().toStdString();
                    EXPECT_TRUE(QFileInfo::exists(versionDir + QStringLiteral("/public/index.php")));
                    continue;
                }
                // The expected reason is made by the library's own describe() for the shape's
                // reason and line, so the test follows its wording and still demands the right
                // reason and the right line.
                const QString reason = KXmlNestingCheck::describe(shape.reason, refusedLine(shape, text));
                // Tells apart which reader refused: the descriptor file's in the package-only
                // round, the database row's otherwise.
                EXPECT_TRUE(state.startsWith(packageOnly
                                                 ? QStringLiteral("UPLOADING_ERROR:Unable read descriptor file ")
                                                 : QStringLiteral("UPLOADING_ERROR:Unable to read the package "
                                                                  "descriptor of shop. Bad XML file contents: ")))
                    << state.toStdString();
                EXPECT_TRUE(state.endsWith(QStringLiteral(": ") + reason)) << state.toStdString();
                EXPECT_EQ(audit(), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
                // The version's directory must not exist at all, not even empty.
                EXPECT_FALSE(QFileInfo::exists(versionDir));
                const QDir scratch(daemon->config()->getTempDir() + QStringLiteral("/apd"));
                EXPECT_TRUE(scratch.entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
            }
        }
    }
#ifndef __SANITIZE_ADDRESS__
    // One of these shapes expanded stands for more than 70 million characters.
    // (The address sanitizer keeps what is freed for a while, so its peak says
    // nothing of this.)
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // On Linux the value is in kilobytes, so 64 * 1024 allows a peak 64 MB higher than before the
    // loop. That leaves room for ordinary deploys, but not for a shape that is expanded in full.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes more at the peak";
#endif
}

// A daemon killed after it wrote ACTIVE and before the task row went finds
// the task again at its restart, picked up once already: the deploy it did
// stands, whether the task has executions left or none.
TEST_F(KDApplicationDeployTest, ATaskPickedUpAgainEndsAsDoneOnlyWhenItsVersionIsAlreadyActive)
{
    // A case is given by how many executions are allowed, what state the row was left in, and
    // which version the row belongs to. The task itself is always for version 2.1.0 and was picked
    // up once.
    struct Case
    {
        const char* title;
        // With one earlier pickup, "1" means no execution is left and "3" means there are some.
        const char* retries; ///< kovo_deployment.operations.retry_count
        const char* state;
        const char* rowsVersion; ///< of the package the status row's version holds
        // State and message of the row after the pass. The message is set to 'kept' beforehand, so
        // "ACTIVE:kept" shows that the row was not written again.
        const char* expected;
        QStringList audit;
        /// Audit rows the killed run wrote before it died.
        QStringList auditBefore = {};
    };
    const QStringList ok{QStringLiteral("1"), QStringLiteral("2")};
    const QStringList failed{QStringLiteral("1"), QStringLiteral("3")};
    const QStringList hooks{QStringLiteral("pre_stage"), QStringLiteral("post_stage"), QStringLiteral("pre_activate"),
                            QStringLiteral("post_activate")};
    // All hooks append their name to this one file, so its content gives both which hooks ran and
    // in what order. Its absence means that none did.
    const QString marker = install.path(QStringLiteral("tmp/hooks.ran"));
    ZipFixture::Entries files{{QStringLiteral("app/public/index.php"), "<?php"}};
    for (const QString& hook : hooks)
        files << qMakePair(QStringLiteral("scripts/%1.php").arg(hook),
                           QStringLiteral("<?php file_put_contents('%1', '%2 ', FILE_APPEND);").arg(marker, hook).toUtf8());
    // The first three cases are done already: the audit gets its 1 and 2, or nothing more if the
    // killed run had written both. The next two have no execution left and are not active with
    // this version, so they fail. The last one is deployed again, and its audit reads 1, 1, 2
    // because the killed run had written the first 1.
    for (const Case& c :
         {Case{"active with the task's package, no execution left", "1", "ACTIVE", "2.1.0", "ACTIVE:kept", ok},
          Case{"active with the task's package, executions left", "3", "ACTIVE", "2.1.0", "ACTIVE:kept", ok},
          Case{"active, the killed run had ended its audit", "3", "ACTIVE", "2.1.0", "ACTIVE:kept", ok, ok},
          Case{"active with another version, no execution left", "1", "ACTIVE", "2.0.9",
               "UPLOADING_ERROR:Internal server error", failed},
          Case{"the task's package, not active, no execution left", "1", "ACTIVATING_ERROR", "2.1.0",
               "UPLOADING_ERROR:Internal server error", failed},
          Case{"the task's package, killed while activating, executions left", "3", "ACTIVATING", "2.1.0", "ACTIVE:",
               {QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("2")}, {QStringLiteral("1")}}}) {
        SCOPED_TRACE(c.title);
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                    {{"kovo_deployment.operations.retry_count", c.retries}});
        // The daemon already read its configuration when the fixture started it, so the changed
        // retry count needs a reload before the pass.
        daemon->doReloadConfiguration();
        sql(QStringLiteral("DELETE FROM deployment_app_status"));
        sql(QStringLiteral("DELETE FROM deployment_apps"));
        nca(QStringLiteral("DELETE FROM NCA_AUDIT_PROGRESS"));
        // Marker and applications directory are cleared, so that the checks for their absence
        // speak of this case and not of an earlier one.
        QFile::remove(marker);
        QDir(install.path(QStringLiteral("var/apps"))).removeRecursively();
        const QString baseUrl = QStringLiteral("http://<default-server>/shop");
        const int versionId = queueDeploy(baseUrl, descriptor(QStringLiteral("shop"), QStringLiteral("2.1.0")), files);
        // To make the active version another one, the row's version is pointed at the descriptor
        // of a second package, 2.0.9. The task keeps its own descriptor for 2.1.0, so the two no
        // longer agree and the deploy may not count as done.
        if (QLatin1String(c.rowsVersion) != QLatin1String("2.1.0")) {
            const QString version = QString::fromLatin1(c.rowsVersion);
            const int other =
                insertPackage(baseUrl, descriptor(QStringLiteral("shop"), version),
                              {{QStringLiteral("app/public/index.php"), "<?php"}}, QStringLiteral("shop"), version);
            sql(QStringLiteral("UPDATE deployment_apps_versions SET task_descriptor_id = %1 WHERE app_version_id = %2")
                    .arg(QString::number(other), QString::number(versionId)));
        }
        // Leaves the row as the killed run would have, with a message that shows later whether the
        // pass touched it.
        sql(QStringLiteral("UPDATE deployment_app_status SET status = '%1', last_message = 'kept'")
                .arg(QLatin1String(c.state)));
        // Written under audit id 41, the one the queued task carries, so that the pass finds them
        // as its own earlier progress.
        for (const QString& progress : c.auditBefore)
            nca(QStringLiteral("INSERT INTO NCA_AUDIT_PROGRESS (AUDIT_ID, NODE_ID, CREATION_TIME, PROGRESS) VALUES "
                               "(41, 0, 1, %1)").arg(progress));
        // Picked up once before, by the run that was killed.
        sql(QStringLiteral("UPDATE deployment_tasks SET task_executions_count = 1"));
        // The log goes on over all cases, so only what is added after this length belongs to the
        // present one.
        const int logged = apdLog().size();
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
        EXPECT_EQ(status(), QLatin1String(c.expected)) << apdLog().mid(logged).toStdString();
        EXPECT_EQ(audit(), c.audit);
        EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")), QStringList{QStringLiteral("0")});
        const QString log = apdLog().mid(logged);
        // The two flags sort the cases: done when the row is untouched, refused when a single
        // execution is allowed and the case is not done. If neither holds, a full deploy is
        // expected. The retry message must appear in the refused cases and in no others, so an
        // active version passes even with no execution left.
        const bool done = QLatin1String(c.expected) == QLatin1String("ACTIVE:kept");
        const bool refused = QLatin1String(c.retries) == QLatin1String("1") && !done;
        EXPECT_EQ(log.contains(QStringLiteral("Failed to execute deploy task. Too many retries.")), refused)
            << log.toStdString();
        EXPECT_EQ(log.contains(QStringLiteral("Application on http://<default-server>/shop is already active with shop "
                                              "version 2.1.0")),
                  done)
            << log.toStdString();
        if (done || refused) {
            // Nothing is done again: no hook, nothing placed, no request to the node agent.
            EXPECT_FALSE(QFileInfo::exists(marker)) << TestFiles::read(marker).constData();
            EXPECT_FALSE(QFileInfo::exists(install.path(QStringLiteral("var/apps/http/__default__/0/shop"))));
        }
        if (done) {
            // The node agent had its request from the killed run, so it must not be asked a second
            // time.
            EXPECT_TRUE(agent.taskIds().isEmpty());
        } else if (!refused) {
            // Cut short before ACTIVE: the whole road again, every hook included.
            EXPECT_EQ(TestFiles::read(marker), QByteArray("pre_stage post_stage pre_activate post_activate "));
            EXPECT_TRUE(log.contains(QStringLiteral("Application on http://<default-server>/shop was successfully deployed")))
                << log.toStdString();
        }
    }
}

TEST_F(KDApplicationDeployTest, APackageThatUnpacksBeyondTheFreeSpaceIsRefusedBeforeUnpacking)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const QString scratch = install.path(QStringLiteral("tmp/apd"));
    // The mount point has to exist, so the folder is made before the daemon needs it.
    ASSERT_TRUE(QDir().mkpath(scratch));
    // A file system of 8 MB takes the place of the unpacking folder, so that the space runs short
    // there without filling the machine's disk. Where mounting is not allowed, as in some
    // containers, the test is skipped.
    if (::mount("tmpfs", QFile::encodeName(scratch).constData(), "tmpfs", 0, "size=8m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    // Unmounts when the test body ends, also when an assertion returns early. It runs before the
    // fixture removes the installation, so the directory is an ordinary one again by then.
    // MNT_DETACH lets the unmount go through even if something in it is still open.
    struct Unmount
    {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(scratch)};
    // A package of about 64 KB that unpacks to 64 MB, a ratio of 1000:1.
    queueDeploy(QStringLiteral("http://<default-server>/shop"), descriptor(QStringLiteral("shop"), QStringLiteral("1.0")),
                {{QStringLiteral("app/public/index.php"), "<?php"}, {QStringLiteral("app/fill.bin"), QByteArray(64 << 20, 0)}});
    // No node agent is started, because the deploy is to be refused before anything is asked of
    // it.
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    const QString state = status();
    EXPECT_TRUE(state.startsWith(QLatin1String("UPLOADING_ERROR:"))) << state.toStdString();
    // The 64 MB of fill and the small entries beside it come to 65 MB in the message. This is what
    // the entries need unpacked, not the size of the archive, which would fit easily.
    EXPECT_TRUE(state.contains(QLatin1String("Not enough free space to unpack the archive: its entries need 65 MB, ")))
        << state.toStdString();
    // The number in front of this text is left open, because the free space depends on what else
    // the daemon put there.
    EXPECT_TRUE(state.contains(QLatin1String(" MB are free in ") + scratch)) << state.toStdString();
    // Nothing of it is left on the small file system.
    EXPECT_TRUE(QDir(scratch).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(KDApplicationDeployTest, ADeployWithoutThisNodesStatusRowFailsClearlyAndRecordsNothing)
{
    queueDeploy(QStringLiteral("http://<default-server>/shop"), descriptor(QStringLiteral("shop"), QStringLiteral("1.0")),
                {{QStringLiteral("app/public/x"), "x"}});
    // The task stays queued while the row it should report to is gone, as on a node for which the
    // GUI prepared nothing.
    sql(QStringLiteral("DELETE FROM deployment_app_status"));
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("DEPLOY error: No application status on node 0 for http://<default-server>/shop")))
        << apdLog().toStdString();
    // Neither information about the application nor audit progress is written: the status row is
    // looked up before the deploy records anything.
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_apps_info")), QStringList{QStringLiteral("0")});
    EXPECT_TRUE(audit().isEmpty());
}

TEST_F(KDApplicationDeployTest, APackageFileItsRowNamesIsDeployedOnlyWhenItIsThePlainFileOfTheWebServersUser)
{
    // The test must give files to another user and then compare with that user's id, which needs
    // root and an existing www-data.
    const passwd* web = ::geteuid() == 0 ? ::getpwnam("www-data") : nullptr;
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    // The ids are copied at once, because getpwnam() returns a pointer to storage that a later
    // lookup may overwrite.
    const uid_t webUid = web->pw_uid;
    const gid_t webGid = web->pw_gid;
    // The daemon learns from these directives which user the web server runs as, and takes them
    // over only with the reload below.
    install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(webUid));
    install.setGlobalDirective("kovo.httpd_gid", QByteArray::number(webGid));
    daemon->doReloadConfiguration();
    // The page in the file says 'from the file', while the chunks in the database hold a bare
    // "<?php". The deployed page thus shows which of the two was used.
    const auto packageAt = [&](const QString& path, const QString& name) {
        const ZipFixture::Entries entries{{QStringLiteral("deployment.xml"), descriptor(name, QStringLiteral("1.0"))},
                                          {QStringLiteral("app/public/index.php"), "<?php echo 'from the file';"}};
        EXPECT_TRUE(ZipFixture::write(path, entries));
        return path;
    };
    // The chunks go and the row names the file: the package comes from there.
    const auto pointAt = [&](const QString& path) {
        sql(QStringLiteral("DELETE FROM deployment_package_data WHERE package_id = (SELECT MAX(package_id) FROM "
                           "deployment_packages)"));
        sql(QStringLiteral("UPDATE deployment_packages SET path = '%1' WHERE package_id = (SELECT MAX(package_id) FROM "
                           "deployment_packages)").arg(path));
    };
    // Two applications have rows in this test, so the row is found by its base URL. IFNULL is
    // needed because joining text with a NULL message would make the whole result NULL.
    const auto stateOf = [&](const QString& url) {
        return column(QStringLiteral("SELECT s.status || ':' || IFNULL(s.last_message, '') FROM deployment_app_status s JOIN "
                                     "deployment_apps_versions v ON v.app_version_id = s.app_version_id JOIN deployment_apps a "
                                     "ON a.app_id = v.app_id WHERE a.base_url = '%1'").arg(url)).value(0);
    };

    // A root 0600 package outside the installation.
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString rootPackage = packageAt(outside.filePath(QStringLiteral("root.kpk")), QStringLiteral("shop"));
    // Owned by root and readable to root alone. The daemon runs as root here and could open it, so
    // a refusal must come from its own check of the owner and not from the file's permissions.
    ASSERT_EQ(::chmod(QFile::encodeName(rootPackage).constData(), 0600), 0);
    // Kept to show afterwards that the refused file was not changed.
    const QByteArray rootBytes = TestFiles::read(rootPackage);
    const QString shop = QStringLiteral("http://<default-server>/shop");
    const int shopVersion = queueDeploy(shop, descriptor(QStringLiteral("shop"), QStringLiteral("1.0")),
                                        {{QStringLiteral("app/public/index.php"), "<?php"}}, QStringLiteral("shop"),
                                        QStringLiteral("1.0"));
    pointAt(rootPackage);
    {
        // The block ends this consumer before the second pass gets one of its own.
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    }
    EXPECT_EQ(stateOf(shop).toStdString(),
              QStringLiteral("UPLOADING_ERROR:Cannot open package file %1. It is not a plain file of the web server's user")
                  .arg(rootPackage)
                  .toStdString());
    // Content, mode and owner are compared, since taking the file over or moving it would change
    // at least one of them.
    EXPECT_EQ(TestFiles::read(rootPackage), rootBytes);
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(rootPackage).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_FALSE(QFileInfo::exists(install.path(QStringLiteral("var/apps/http/__default__/0/shop/1.0_%1").arg(shopVersion))));

    // The GUI's own file, of the web server's user in that user's folder.
    const QString gui = install.path(QStringLiteral("var/gui"));
    ASSERT_TRUE(QDir().mkpath(gui));
    // The folder is given to the web server's user as well as the file, so the whole place is that
    // user's and not only the file in it.
    ASSERT_EQ(::chown(QFile::encodeName(gui).constData(), webUid, webGid), 0);
    const QString webPackage = packageAt(gui + QStringLiteral("/blog.kpk"), QStringLiteral("blog"));
    ASSERT_EQ(::chown(QFile::encodeName(webPackage).constData(), webUid, webGid), 0);
    const QString blog = QStringLiteral("http://<default-server>/blog");
    const int blogVersion = queueDeploy(blog, descriptor(QStringLiteral("blog"), QStringLiteral("1.0")),
                                        {{QStringLiteral("app/public/index.php"), "<?php"}}, QStringLiteral("blog"),
                                        QStringLiteral("1.0"));
    pointAt(webPackage);
    {
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    }
    EXPECT_EQ(stateOf(blog).toStdString(), "ACTIVE:") << apdLog().toStdString();
    // The page has the text from the file, so the package was really read from there; its chunks
    // were deleted.
    EXPECT_EQ(TestFiles::read(install.path(QStringLiteral("var/apps/http/__default__/0/blog/1.0_%1/public/index.php")
                                               .arg(blogVersion))),
              QByteArray("<?php echo 'from the file';"));
}

TEST_F(KDApplicationDeployTest, AttachingToASecondVhostPublishesItWithOneRestart)
{
    // The host is inserted before the first deploy but not attached to it, so that only the attach
    // task can bring the application there.
    nca(QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, UNIQUE_NAME, DOCUMENT_ROOT) "
                       "VALUES (5, 'shop.test', 8080, 2, 0, 'shop.test:8080', '/srv/shop')"));
    nca(QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, IS_SSL, HOSTNAME, PORT, ADDRESS) VALUES (5, 0, '', 8080, '*')"));
    queueDeploy(QStringLiteral("http://<default-server>/shop"), descriptor(QStringLiteral("shop"), QStringLiteral("1.0")),
                {{QStringLiteral("app/public/x"), "x"}});
    {
        // The first deploy gets a consumer of its own within this block, so the list checked
        // further down has only the attach pass's requests.
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    }
    ASSERT_EQ(status(), QStringLiteral("ACTIVE:")) << apdLog().toStdString();
    const int appId = column(QStringLiteral("SELECT app_id FROM deployment_apps")).value(0).toInt();
    // Attaches the running application to host 5 under audit id 42, which keeps its progress apart
    // from the deploy's.
    queueAttach(appId, QStringLiteral("5"), 42);
    NcaTaskConsumer agent(ncaDb(), {}, true);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    // One request for the whole pass, the same single one a deploy makes.
    EXPECT_EQ(agent.taskIds(), QList<int>{38});
    // The first host keeps its binding; attaching adds a host and does not replace the one in use.
    EXPECT_EQ(column(QStringLiteral("SELECT vhost_id || ':' || status FROM deployment_apps_vhosts_status ORDER BY vhost_id")),
              (QStringList{QStringLiteral("1:ATTACHED"), QStringLiteral("5:ATTACHED")}));
    // The directory comes from the host's name and port. The binding has an empty host name, so
    // "shop.test" can only be the name of the host itself.
    EXPECT_TRUE(QFileInfo::exists(vhosts + QStringLiteral("/http/shop.test/8080/98_shop.conf"))) << apdLog().toStdString();
    EXPECT_EQ(ncaColumn(QStringLiteral("SELECT PROGRESS FROM NCA_AUDIT_PROGRESS WHERE AUDIT_ID = 42 ORDER BY AUDIT_PROGRESS_ID")),
              (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
}

// QString::arg() takes a percent sign with a digit as a place marker. A version holding one must
// still reach the directory name unchanged.
TEST_F(KDApplicationDeployTest, TheVersionDirectoryKeepsPercentSignsOfTheVersion)
{
    struct Case
    {
        const char* path;
        const char* version;
    };
    // "2.%1" holds a marker itself, "%2F.0" looks like an encoded slash and starts with a marker,
    // and "1%%" has a doubled sign that other formatting would shorten. Each gets its own path, so
    // the three applications stay apart.
    const Case cases[] = {{"a", "2.%1"}, {"b", "%2F.0"}, {"c", "1%%"}};
    for (const Case& c : cases) {
        const QString version = QLatin1String(c.version);
        const int versionId =
            queueDeploy(QStringLiteral("http://<default-server>/") + QLatin1String(c.path),
                        descriptor(QStringLiteral("shop"), version),
                        {{QStringLiteral("app/public/index.php"), "<?php"}}, QStringLiteral("shop"), version);
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
        // Joined with plus signs and not with arg(), which would fill the version's own marker:
        // version "2.%1" with id 4 must give a/2.%1_4.
        const QString versionDir =
            install.path(QStringLiteral("var/apps/http/__default__/0/") + QLatin1String(c.path) + QLatin1Char('/') +
                         version + QLatin1Char('_') + QString::number(versionId));
        EXPECT_TRUE(QFileInfo::exists(versionDir + QStringLiteral("/public/index.php"))) << apdLog().toStdString();
        // The row is picked by version id, because the applications of the earlier rounds stay in
        // the table. The stored path is compared too, as it is what later operations on the
        // application start from.
        EXPECT_EQ(column(QStringLiteral("SELECT install_path FROM deployment_app_status WHERE app_version_id = %1")
                             .arg(versionId)),
                  QStringList{versionDir});
    }
}

namespace
{
/// The daemon started on an installation whose shared tmp/ holds what
/// another user of the web server's group put at the scratch folder's and
/// the deployment marker's names first.
class KDApplicationDeployScratchTest : public AppDeployFixture, public ::testing::WithParamInterface<PlantedNames::Kind>
{
protected:
    // Everything is planted before the base class's SetUp, which starts the daemon. In the other
    // order the daemon would make its folder first and there would be nothing in its way.
    void SetUp() override
    {
        // Skipping returns from here, so the daemon is not started where the test cannot act as a
        // second user.
        if (!PlantedNames::isPossible())
            GTEST_SKIP() << "needs root to act as another user";
        ASSERT_TRUE(install.isValid());
        // The other user must be able to pass through the installation's root to reach tmp.
        ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
        const QByteArray tmp = QFile::encodeName(install.path(QStringLiteral("tmp")));
        // The folder belongs to root and to the other user's group, with mode 01770: the group may
        // create names in it, but the sticky bit stops a member from removing or renaming what
        // another user owns.
        ASSERT_EQ(::chown(tmp.constData(), 0, PlantedNames::Uid), 0);
        ASSERT_EQ(::chmod(tmp.constData(), 01770), 0);
        // A tree outside of the other user's choosing: the link goes to it.
        ASSERT_EQ(::chmod(QFile::encodeName(outside.path()).constData(), 0755), 0);
        // The tree has a page at the same relative place as the package. If files were taken from
        // or written to the link's target, one of the two pages would show it.
        TestFiles::write(outside.filePath(QStringLiteral("public/index.php")), "<?php echo 'outsider';");
        marker = TestFiles::write(outside.filePath(QStringLiteral("marker")), "keep me");
        // The scratch folder's name is taken in the way the test's parameter says, while the
        // marker's name below is always a link to the file outside.
        scratch.reset(new PlantedNames({install.path(QStringLiteral("tmp/apd"))}, GetParam(), outside.path()));
        links.reset(new PlantedNames({install.path(QStringLiteral("tmp/deployment_update"))},
                                     PlantedNames::LinkToOutside, marker));
        ASSERT_TRUE(scratch->ready() && links->ready());
        // Starts the daemon now that both names are taken.
        AppDeployFixture::SetUp();
    }

    // Declared before the planted names, so it is destroyed after them and what they point at
    // outlives them.
    QTemporaryDir outside;
    QString marker;
    std::unique_ptr<PlantedNames> scratch;
    std::unique_ptr<PlantedNames> links;
};

TEST_P(KDApplicationDeployScratchTest, TheScratchFolderIsTheDaemonsOwnAndTheDeployPlacesThePackagesFiles)
{
    const QString base = install.path(QStringLiteral("tmp/apd"));
    struct stat info;
    // lstat() does not follow a link, so a planted link that was left in place would be seen as a
    // link and fail the next check, even if it led to a directory.
    ASSERT_EQ(::lstat(QFile::encodeName(base).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    // No access for group or others, although the folder lies in a tmp that the group may write
    // to.
    EXPECT_EQ(info.st_mode & 07777, mode_t(0700));
    // Nobody else can put or rename anything in it now.
    PlantedNames inside({base + QStringLiteral("/.unpack")}, PlantedNames::Directory, outside.path());
    // The planting is meant to fail here: the other user can no longer enter the folder, so
    // ready() has to be false.
    EXPECT_FALSE(inside.ready());

    const int versionId = queueDeploy(QStringLiteral("http://<default-server>/shop"),
                                      descriptor(QStringLiteral("shop"), QStringLiteral("2.1.0")),
                                      {{QStringLiteral("app/public/index.php"), "<?php echo 'shop';"}});
    NcaTaskConsumer agent(ncaDb(), {}, true);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(status(), QStringLiteral("ACTIVE:")) << apdLog().toStdString();
    const QString versionDir = install.path(QStringLiteral("var/apps/http/__default__/0/shop/2.1.0_%1").arg(versionId));
    // The page comes from the package and not from the outside tree, which has a page of the same
    // name with other text.
    EXPECT_EQ(TestFiles::read(versionDir + QStringLiteral("/public/index.php")), QByteArray("<?php echo 'shop';"));
    // The marker the extensions watch is the daemon's own file; what the
    // links pointed at is as it was.
    const QString update = install.path(QStringLiteral("tmp/deployment_update"));
    ASSERT_EQ(::lstat(QFile::encodeName(update).constData(), &info), 0);
    // A regular file, so the planted link was replaced. Writing through the link would have left a
    // link here and changed the file outside, which the comparison below rules out as well.
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(TestFiles::read(marker), QByteArray("keep me"));
    EXPECT_EQ(TestFiles::read(outside.filePath(QStringLiteral("public/index.php"))), QByteArray("<?php echo 'outsider';"));
    EXPECT_EQ(scratch->release(), 0);
    EXPECT_EQ(links->release(), 0);
}

// Runs the test once for each way of taking the scratch folder's name: a directory, a link, a FIFO
// and a file held by the other user. The daemon must come to the same end in all of them.
INSTANTIATE_TEST_SUITE_P(Planted, KDApplicationDeployScratchTest,
                         ::testing::Values(PlantedNames::Directory, PlantedNames::LinkToOutside, PlantedNames::Fifo,
                                           PlantedNames::HeldOwnFile),
                         [](const ::testing::TestParamInfo<PlantedNames::Kind>& info) {
                             // The suffix becomes part of the test's name, so googletest needs it
                             // to be unique and made of letters, digits and underscores only.
                             return std::string(PlantedNames::name(info.param));
                         });
} // namespace
