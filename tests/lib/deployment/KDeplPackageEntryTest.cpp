// Package entries of deployment_packages: insert-only save, Base64 logo,
// licence text up to a zero byte, the guarded removal that takes the chunks
// and the package file with it, and the fallback to the package file.
#include "DeploymentBytes.h"
#include "DeploymentDbFixture.h"
#include "KDeplPackageEntry.h"
#include "KSafeSqlQuery.h"
#include "ThrownText.h"

namespace
{
class KDeplPackageEntryTest : public DeploymentDbFixture
{
protected:
    KDeplPackageEntry stored(const QString& path = QString())
    {
        KDeplPackageEntry entry;
        entry.path = path;
        entry.name = QStringLiteral("Shop");
        entry.version = QStringLiteral("1.0");
        entry.save(conn);
        return entry;
    }

    QString packageFile(const QByteArray& bytes)
    {
        const QString path = install.path(QStringLiteral("var/apps/shop.kpk"));
        install.writeFile(QStringLiteral("var/apps/shop.kpk"), bytes);
        return path;
    }

    QString count(const char* table) { return value(QStringLiteral("select count(*) from %1").arg(QLatin1String(table))); }
};
} // namespace

TEST_F(KDeplPackageEntryTest, SaveInsertsANewEntryOnceAndTakesItsId)
{
    KDeplPackageEntry entry;
    entry.path = QStringLiteral("/p/shop.kpk");
    entry.name = QStringLiteral("Shöp ✓");
    entry.version = QStringLiteral("2.1");
    entry.package_descriptor = QStringLiteral("<package/>");
    entry.save(conn);
    ASSERT_NE(entry.package_id, -1);
    EXPECT_EQ(entry.package_data._packageId, entry.package_id);
    EXPECT_EQ(value(QStringLiteral("select max(package_id) from deployment_packages")), QString::number(entry.package_id));

    // A stored entry is never rewritten.
    entry.name = QStringLiteral("Other");
    entry.save(conn);
    EXPECT_EQ(count("deployment_packages"), "1");
    EXPECT_EQ(rows(QStringLiteral("select path, name, version, package_descriptor, logo from deployment_packages")),
              (QList<QStringList>{{"/p/shop.kpk", "Shöp ✓", "2.1", "<package/>", ""}}));

    KDeplPackageEntry nine;
    nine.package_id = 9;
    nine.save(conn);
    EXPECT_EQ(count("deployment_packages"), "1");
}

TEST_F(KDeplPackageEntryTest, LogoLicenceAndNameSurviveTheirColumns)
{
    KDeplPackageEntry entry;
    entry.logo = deploymentBytes(3000, 5);
    entry.eula = QByteArray("I agree\0hidden tail", 19);
    entry.name = QStringLiteral("Näme");
    entry.save(conn);
    exec(QStringLiteral("update deployment_packages set monitor_rules = 'rules' where package_id = %1").arg(entry.package_id));

    KDeplPackageEntry back;
    back.package_id = entry.package_id;
    back.load(conn);
    EXPECT_TRUE(back.logo == entry.logo);
    EXPECT_EQ(back.eula, QByteArrayLiteral("I agree"));
    EXPECT_EQ(back.name, QStringLiteral("Näme"));
    EXPECT_EQ(back.monitor_rules, QByteArrayLiteral("rules"));
    EXPECT_EQ(back.package_data._packageId, entry.package_id);
    EXPECT_TRUE(back.package_data._data.isNull());
    EXPECT_EQ(value(QStringLiteral("select logo from deployment_packages")), QString::fromLatin1(entry.logo.toBase64()));
}

TEST_F(KDeplPackageEntryTest, LoadAndPackageDataRefuseWhatIsNotThere)
{
    KDeplPackageEntry entry;
    EXPECT_EQ(thrownText([&] { entry.load(conn); }), QStringLiteral("Invalid package id (-1)"));
    EXPECT_EQ(thrownText([&] { entry.fillPackageData(conn); }), QStringLiteral("Invalid package id (-1)"));
    EXPECT_EQ(thrownText([&] { entry.savePackageData(conn); }), QStringLiteral("Invalid package id (-1)"));
    entry.package_id = 42;
    EXPECT_EQ(thrownText([&] { entry.load(conn); }), QStringLiteral("No package found for id 42"));
    KDeplPackageEntry noData;
    noData.package_id = 42;
    EXPECT_EQ(thrownText([&] { noData.fillPackageData(conn); }),
              QStringLiteral("Invalid package id (-1) in package data"));
    EXPECT_EQ(thrownText([&] { noData.savePackageData(conn); }),
              QStringLiteral("Invalid package id (-1) in package data"));

    KDeplPackageEntry missingFile;
    missingFile.path = install.path(QStringLiteral("var/apps/none.kpk"));
    const QString text = thrownText([&] { missingFile.getPackageData(); });
    EXPECT_TRUE(text.startsWith(QStringLiteral("Cannot open package file %1. ").arg(missingFile.path))) << text.toStdString();
    EXPECT_GT(text.size(), QStringLiteral("Cannot open package file %1. ").arg(missingFile.path).size());

    // No connection: nothing is read, written or thrown.
    KDeplPackageEntry offline;
    offline.load(KDbConnectionPtr());
    offline.save(KDbConnectionPtr());
    offline.remove(KDbConnectionPtr());
    EXPECT_EQ(offline.package_id, -1);
    EXPECT_EQ(count("deployment_packages"), "0");
}

TEST_F(KDeplPackageEntryTest, StoredBytesComeFirstThenThePackageFile)
{
    const QByteArray fileBytes = deploymentBytes(2000, 1);
    KDeplPackageEntry entry = stored(packageFile(fileBytes));

    // No chunks: the data stays null, so the file is read.
    entry.fillPackageData(conn);
    EXPECT_TRUE(entry.package_data._data.isNull());
    EXPECT_TRUE(entry.getPackageData()._data == fileBytes);
    EXPECT_EQ(log.linesWith(QStringLiteral("Reading package file")).size(), 1);

    // Stored chunks win over the file; loaded bytes are not read again.
    const QByteArray dbBytes = deploymentBytes(1500, 2);
    entry.package_data._data = dbBytes;
    entry.savePackageData(conn);
    KDeplPackageEntry again;
    again.package_id = entry.package_id;
    again.load(conn);
    again.fillPackageData(conn);
    QFile::remove(again.path);
    EXPECT_TRUE(again.getPackageData()._data == dbBytes);

    // No path: the (empty) data as it is, nothing read.
    KDeplPackageEntry noPath;
    EXPECT_TRUE(noPath.getPackageData()._data.isNull());
}

TEST_F(KDeplPackageEntryTest, RemoveWaitsForTheLastDescriptor)
{
    const QString path = packageFile("archive");
    KDeplPackageEntry entry = stored(path);
    entry.package_data._data = deploymentBytes(100, 3);
    entry.savePackageData(conn);
    exec(QStringLiteral("insert into deployment_tasks_descriptors (package_id) values (%1)").arg(entry.package_id));

    entry.remove(conn);
    EXPECT_EQ(count("deployment_packages"), "1");
    EXPECT_EQ(count("deployment_package_data"), "1");
    EXPECT_TRUE(QFile::exists(path));

    exec(QStringLiteral("delete from deployment_tasks_descriptors"));
    entry.remove(conn);
    EXPECT_EQ(count("deployment_packages"), "0");
    EXPECT_EQ(count("deployment_package_data"), "0");
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(log.linesWith(QStringLiteral("Removing package file %1").arg(path)).size(), 1);

    // Without a path no file is touched; a file already gone is no error.
    KDeplPackageEntry noPath = stored();
    noPath.remove(conn);
    KDeplPackageEntry gone = stored(install.path(QStringLiteral("var/apps/gone.kpk")));
    gone.remove(conn);
    EXPECT_EQ(count("deployment_packages"), "0");
}

TEST_F(KDeplPackageEntryTest, CreateFromQueryReadsAJoinedRow)
{
    KDeplPackageEntry entry = stored(QStringLiteral("/p/a.kpk"));
    entry.logo = QByteArrayLiteral("unused");
    exec(QStringLiteral("insert into deployment_tasks_descriptors (package_id, base_url) values (%1, 'http://h/')")
             .arg(entry.package_id));
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.exec(QStringLiteral("select deployment_tasks_descriptors.*, deployment_packages.* from "
                              "deployment_tasks_descriptors left join deployment_packages on "
                              "deployment_packages.package_id = deployment_tasks_descriptors.package_id"));
    ASSERT_TRUE(query.next());
    KDeplPackageEntry joined;
    joined.createFromQuery(query);
    EXPECT_EQ(joined.package_id, -1);
    EXPECT_EQ(joined.package_data._packageId, entry.package_id);
    EXPECT_EQ(joined.path, QStringLiteral("/p/a.kpk"));
    EXPECT_EQ(joined.name, QStringLiteral("Shop"));
    EXPECT_EQ(joined.version, QStringLiteral("1.0"));
}
