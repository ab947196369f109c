// The deployment task queue and its task descriptors: a node's tasks taken
// lowest task_id first, counted, rewritten and removed with the guarded
// cascade down to the package's stored bytes and its file.
#include "DeploymentBytes.h"
#include "DeploymentDbFixture.h"
#include "KDeplTask.h"
#include "KSafeSqlQuery.h"
#include "ThrownText.h"

#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>

#include <pwd.h>
#include <unistd.h>

namespace
{
class KDeplTaskTest : public DeploymentDbFixture
{
protected:
    KDeplTask newTask(int node, const QByteArray& type)
    {
        KDeplTask task;
        task.node_id = node;
        task.type = type;
        task.group_id = 3;
        task.audit_id = 17;
        return task;
    }

    KDeplTask next(int node)
    {
        KDeplTask task;
        task.node_id = node;
        task.load(conn);
        return task;
    }

    QString count(const char* table) { return value(QStringLiteral("select count(*) from %1").arg(QLatin1String(table))); }
};
} // namespace

TEST_F(KDeplTaskTest, ANodesTasksComeLowestIdFirstWithTheirDescriptor)
{
    KDeplTask first = newTask(2, KDeplTask::DEPLOY);
    first.task_descriptor.base_url = QStringLiteral("http://<default-server>/shop");
    first.task_descriptor.user_params.addParam(QStringLiteral("db_host"), QStringLiteral("localhost"));
    first.task_descriptor.kovo_params.addParam(QStringLiteral("ignoreFailures"), QStringLiteral("1"));
    first.task_descriptor.run_once_node_id = 2;
    first.task_descriptor.status = KDeplTaskDescriptor::PENDING;
    first.task_descriptor.package_entry.name = QStringLiteral("Shop");
    first.task_descriptor.package_entry.version = QStringLiteral("1.0");
    first.save(conn);
    ASSERT_NE(first.task_id, -1);
    ASSERT_NE(first.task_descriptor.task_descriptor_id, -1);
    ASSERT_NE(first.task_descriptor.package_entry.package_id, -1);

    KDeplTask other = newTask(5, KDeplTask::REMOVE);
    other.save(conn);
    KDeplTask second = newTask(2, KDeplTask::RELOAD_CONFIG);
    second.save(conn);
    // A lower id inserted later still comes first.
    exec(QStringLiteral("update deployment_tasks set task_id = 1000 where task_id = %1").arg(first.task_id));

    KDeplTask got = next(2);
    EXPECT_EQ(got.task_id, second.task_id);
    EXPECT_EQ(got.type, QByteArrayLiteral("RELOAD_CONFIGURATION"));
    EXPECT_EQ(got.group_id, 3);
    EXPECT_EQ(got.audit_id, 17);
    EXPECT_EQ(got.task_executions_count, 0);
    got.remove(conn);

    got = next(2);
    EXPECT_EQ(got.task_id, 1000);
    EXPECT_EQ(got.type, KDeplTask::DEPLOY);
    const KDeplTaskDescriptor& d = got.task_descriptor;
    EXPECT_EQ(d.task_descriptor_id, first.task_descriptor.task_descriptor_id);
    EXPECT_EQ(d.base_url, QStringLiteral("http://<default-server>/shop"));
    EXPECT_EQ(d.user_params, first.task_descriptor.user_params);
    EXPECT_TRUE(d.getIgnoreFailures());
    EXPECT_EQ(d.run_once_node_id, 2);
    EXPECT_EQ(d.status, KDeplTaskDescriptor::PENDING);
    EXPECT_NE(d.creation_time, 0u);
    EXPECT_EQ(d.package_entry.package_id, first.task_descriptor.package_entry.package_id);
    EXPECT_EQ(d.package_entry.name, QStringLiteral("Shop"));
    EXPECT_EQ(d.getUserAppName(), QStringLiteral("Shop"));
    got.remove(conn);

    // The queue of node 2 is empty now: a fresh record stays fresh.
    got = next(2);
    EXPECT_EQ(got.task_id, -1);
    EXPECT_EQ(got.task_descriptor.task_descriptor_id, -1);
    EXPECT_TRUE(KDeplTask::exists(conn, 5));
    EXPECT_FALSE(KDeplTask::exists(conn, 2));
}

TEST_F(KDeplTaskTest, TheExecutionCountIsWrittenByUpdateOnly)
{
    KDeplTask task = newTask(1, KDeplTask::DEPLOY);
    task.save(conn);
    KDeplTask loaded = next(1);
    loaded.task_executions_count += 1;
    loaded.update(conn);
    EXPECT_EQ(next(1).task_executions_count, 1);

    // save rewrites the other columns and keeps the stored count.
    loaded.task_executions_count = 9;
    loaded.type = KDeplTask::UPGRADE;
    loaded.audit_id = -1;
    loaded.save(conn);
    EXPECT_EQ(rows(QStringLiteral("select type, audit_id, task_executions_count from deployment_tasks")),
              (QList<QStringList>{{"UPGRADE", "-1", "1"}}));

    // update of a record never stored matches no row.
    KDeplTask unsaved = newTask(1, KDeplTask::REMOVE);
    unsaved.update(conn);
    EXPECT_EQ(count("deployment_tasks"), "1");
}

TEST_F(KDeplTaskTest, CreateInsertsTheRowWithTheDescriptorIdAsItIs)
{
    KDeplTask task = newTask(4, KDeplTask::START_MONITOR);
    task.create(conn);
    ASSERT_NE(task.task_id, -1);
    EXPECT_EQ(rows(QStringLiteral("select node_id, type, task_descriptor_id, task_executions_count from deployment_tasks")),
              (QList<QStringList>{{"4", "START_MONITOR", "-1", "0"}}));
    EXPECT_EQ(count("deployment_tasks_descriptors"), "0");
    // A task without a descriptor loads without one.
    EXPECT_EQ(next(4).task_descriptor.task_descriptor_id, -1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("No TaskDescriptor found")).isEmpty());
}

TEST_F(KDeplTaskTest, RemovalCascadesThroughGuardedDeletes)
{
    // The package file is the web server's user's, in a folder of that user's.
    const passwd* web = ::geteuid() == 0 ? ::getpwnam("www-data") : ::getpwuid(::geteuid());
    if (!web)
        GTEST_SKIP() << "needs the web server's user www-data";
    const QString file = install.path(QStringLiteral("var/gui/shop.kpk"));
    install.writeFile(QStringLiteral("var/gui/shop.kpk"), "archive");
    for (const QString& path : {QFileInfo(file).absolutePath(), file})
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), web->pw_uid, web->pw_gid), 0);
    KDeplPackageEntry::setWebServerUser(web->pw_uid, web->pw_gid);
    const auto forget = qScopeGuard([] { KDeplPackageEntry::setWebServerUser(0, 0); });
    KDeplTask task = newTask(1, KDeplTask::DEPLOY);
    task.task_descriptor.package_entry.path = file;
    task.save(conn);
    KDeplPackageEntry& package = task.task_descriptor.package_entry;
    package.package_data._data = deploymentBytes(2500000, 1);
    package.savePackageData(conn);
    const int descriptorId = task.task_descriptor.task_descriptor_id;

    // A second task and an application version still name the descriptor.
    KDeplTask redeploy = newTask(1, KDeplTask::REDEPLOY);
    redeploy.task_descriptor = task.task_descriptor;
    redeploy.create(conn);
    exec(QStringLiteral("insert into deployment_apps_versions (app_id, task_descriptor_id) values (1, %1)").arg(descriptorId));

    task.remove(conn);
    EXPECT_EQ(count("deployment_tasks"), "1");
    EXPECT_EQ(count("deployment_tasks_descriptors"), "1");
    redeploy.remove(conn);
    EXPECT_EQ(count("deployment_tasks"), "0");
    EXPECT_EQ(count("deployment_tasks_descriptors"), "1");
    EXPECT_EQ(count("deployment_packages"), "1");
    EXPECT_NE(count("deployment_package_data"), "0");
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_TRUE(log.linesWith(QStringLiteral("KDeplTaskDescriptor::doRemove deleted id")).isEmpty());

    // The version went: the last remove takes descriptor, package, chunks and file.
    exec(QStringLiteral("delete from deployment_apps_versions"));
    KDeplTask last = newTask(1, KDeplTask::REMOVE);
    last.task_descriptor = task.task_descriptor;
    last.create(conn);
    last.remove(conn);
    EXPECT_EQ(count("deployment_tasks_descriptors"), "0");
    EXPECT_EQ(count("deployment_packages"), "0");
    EXPECT_EQ(count("deployment_package_data"), "0");
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(log.linesWith(QStringLiteral("KDeplTask::remove for task REMOVE with id %1").arg(last.task_id)).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("KDeplTask::remove deleted task %1").arg(last.task_id)).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("KDeplTaskDescriptor::doRemove deleted id %1").arg(descriptorId)).size(), 1);
}

TEST_F(KDeplTaskTest, RefusalsCarryTheirExactTexts)
{
    KDeplTask task;
    struct Case {
        const char* text;
        std::function<void()> action;
    } cases[] = {
        {"Invalid node ID (-1)", [&] { task.load(conn); }},
        {"KDeplTask::exists: Invalid node ID (-1)", [&] { KDeplTask::exists(conn, -1); }},
        {"KDeplTask::remove(): Attempting to delete KDeplTask entry with an invalid id (-1)", [&] { task.remove(conn); }},
        {"Invalid TaskDescriptor id (-1)", [&] { task.task_descriptor.load(conn); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(thrownText(c.action), QString::fromLatin1(c.text));
    }
    // remove logs its trace line before the check.
    EXPECT_EQ(log.linesWith(QStringLiteral("KDeplTask::remove for task  with id -1")).size(), 1) << log.text().toStdString();
}

TEST_F(KDeplTaskTest, AHandleWithoutAConnectionChangesNothing)
{
    KDeplTask task = newTask(1, KDeplTask::DEPLOY);
    task.save(conn);
    KDeplTask copy = task;
    const KDbConnectionPtr none;
    KDeplTask empty;
    empty.load(none);
    empty.save(none);
    empty.create(none);
    empty.update(none);
    copy.remove(none);
    EXPECT_FALSE(KDeplTask::exists(none, -1));
    EXPECT_EQ(empty.task_id, -1);
    EXPECT_EQ(count("deployment_tasks"), "1");
    EXPECT_EQ(count("deployment_tasks_descriptors"), "1");
    EXPECT_EQ(log.linesWith(QStringLiteral("KDeplTask::remove for task DEPLOY")).size(), 1);
}

TEST_F(KDeplTaskTest, DescriptorSavesInsertOnceAndKeepTheCreationTime)
{
    KDeplTaskDescriptor d;
    d.base_url = QStringLiteral("http://a/");
    d.save(conn);
    ASSERT_NE(d.task_descriptor_id, -1);
    EXPECT_EQ(d.creation_time, 0u);
    const QString stored = value(QStringLiteral("select creation_time from deployment_tasks_descriptors"));
    EXPECT_NE(stored, "0");

    exec(QStringLiteral("update deployment_tasks_descriptors set creation_time = 12345"));
    d.base_url = QStringLiteral("http://b/");
    d.kovo_params.addParam(QStringLiteral("userApplicationName"), QStringLiteral("My shop"));
    d.save(conn);
    EXPECT_EQ(rows(QStringLiteral("select base_url, kovo_params, creation_time from deployment_tasks_descriptors")),
              (QList<QStringList>{{"http://b/", "userApplicationName;#*My shop", "12345"}}));

    KDeplTaskDescriptor back;
    back.task_descriptor_id = d.task_descriptor_id;
    back.load(conn);
    EXPECT_EQ(back.creation_time, 12345u);
    EXPECT_EQ(back.getUserAppName(), QStringLiteral("My shop"));
    EXPECT_EQ(back.package_entry.package_id, d.package_entry.package_id);

    back.kovo_params.addParam(QStringLiteral("downloadId"), QStringLiteral("4"));
    back.base_url = QStringLiteral("not written");
    back.updateKovoParams(conn);
    EXPECT_EQ(rows(QStringLiteral("select base_url, kovo_params from deployment_tasks_descriptors")),
              (QList<QStringList>{{"http://b/", "downloadId;#*4;#*userApplicationName;#*My shop"}}));
    back.update(conn);
    EXPECT_EQ(value(QStringLiteral("select base_url from deployment_tasks_descriptors")), "not written");

    KDeplTaskDescriptor unsaved;
    unsaved.update(conn);
    EXPECT_EQ(count("deployment_tasks_descriptors"), "1");

    // A missing row is logged, not thrown, and changes nothing.
    KDeplTaskDescriptor missing;
    missing.task_descriptor_id = 999;
    missing.base_url = QStringLiteral("kept");
    missing.load(conn);
    EXPECT_EQ(missing.base_url, QStringLiteral("kept"));
    EXPECT_EQ(log.linesWith(QStringLiteral("No TaskDescriptor found for id 999")).size(), 1);
}

TEST_F(KDeplTaskTest, AParameterTheStoredFormCannotHoldIsRefusedBeforeWriting)
{
    KDeplTask task = newTask(1, KDeplTask::DEPLOY);
    task.task_descriptor.user_params.addParam(QStringLiteral("password"), QStringLiteral("a;#*b"));
    EXPECT_EQ(thrownText([&] { task.save(conn); }),
              QStringLiteral("Cannot store the value of the deployment parameter 'password': it holds \";#*\""));
    EXPECT_EQ(count("deployment_tasks_descriptors"), "0");
    EXPECT_EQ(count("deployment_tasks"), "0");
}

TEST_F(KDeplTaskTest, DescriptorReadersAndCopies)
{
    struct Case {
        const char* value;
        bool ignore;
    } cases[] = {{"1", true}, {"true", false}, {"yes", false}, {" 1", false}, {nullptr, false}};
    for (const Case& c : cases) {
        KDeplTaskDescriptor d;
        if (c.value)
            d.kovo_params.addParam(QStringLiteral("ignoreFailures"), QString::fromLatin1(c.value));
        EXPECT_EQ(d.getIgnoreFailures(), c.ignore) << (c.value ? c.value : "(absent)");
    }

    KDeplTaskDescriptor d;
    d.package_entry.name = QStringLiteral("Pkg");
    d.kovo_params.addParam(QStringLiteral("userApplicationName"), QString());
    EXPECT_EQ(d.getUserAppName(), QStringLiteral("Pkg"));
    d.base_url = QStringLiteral("u");
    KDeplTaskDescriptor& alias = d;
    d = alias;
    EXPECT_EQ(d.base_url, QStringLiteral("u"));
    KDeplTaskDescriptor copy(d);
    copy.package_entry.name = QStringLiteral("changed");
    EXPECT_EQ(d.package_entry.name, QStringLiteral("Pkg"));

    EXPECT_TRUE(KDeplTaskDescriptor::getAllBaseUrls(conn).isEmpty());
    for (const char* url : {"http://x/", "http://x/", ""}) {
        KDeplTaskDescriptor row;
        row.base_url = QString::fromLatin1(url);
        row.save(conn);
    }
    QStringList urls = KDeplTaskDescriptor::getAllBaseUrls(conn);
    urls.sort();
    EXPECT_EQ(urls, (QStringList{QString(), QStringLiteral("http://x/")}));
    EXPECT_TRUE(KDeplTaskDescriptor::getAllBaseUrls(KDbConnectionPtr()).isEmpty());

    // A handle without a connection leaves even an id of -1 alone.
    KDeplTaskDescriptor none;
    none.load(KDbConnectionPtr());
    EXPECT_EQ(none.task_descriptor_id, -1);
}

TEST_F(KDeplTaskTest, CreateFromQueryFillsDescriptorAndPackageFromOneRow)
{
    KDeplTaskDescriptor d;
    d.base_url = QStringLiteral("http://h/app");
    d.user_params.addParam(QStringLiteral("a"), QStringLiteral("1"));
    d.status = KDeplTaskDescriptor::ACTIVE;
    d.package_entry.name = QStringLiteral("App");
    d.save(conn);
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.exec(QStringLiteral("select deployment_tasks_descriptors.*, deployment_packages.* from "
                              "deployment_tasks_descriptors left join deployment_packages on "
                              "deployment_packages.package_id = deployment_tasks_descriptors.package_id"));
    ASSERT_TRUE(query.next());
    KDeplTaskDescriptor joined;
    joined.createFromQuery(query);
    EXPECT_EQ(joined.task_descriptor_id, d.task_descriptor_id);
    EXPECT_EQ(joined.base_url, d.base_url);
    EXPECT_EQ(joined.user_params, d.user_params);
    EXPECT_EQ(joined.status, KDeplTaskDescriptor::ACTIVE);
    EXPECT_EQ(joined.package_entry.package_id, d.package_entry.package_id);
    EXPECT_EQ(joined.package_entry.package_data._packageId, d.package_entry.package_id);
    EXPECT_EQ(joined.package_entry.name, QStringLiteral("App"));
}
