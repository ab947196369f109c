#include "KDeplPackageEntry.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QFile>

namespace
{
void readColumns(KSafeSqlQuery& query, KDeplPackageEntry& entry)
{
    auto column = &KDeplDatabaseEntry::column;
    entry.path = column(query, "path").toString();
    entry.eula = column(query, "eula").toByteArray();
    entry.logo = QByteArray::fromBase64(column(query, "logo").toByteArray());
    entry.monitor_rules = column(query, "monitor_rules").toByteArray();
    entry.package_descriptor = column(query, "package_descriptor").toString();
    entry.name = kdUtf8UpToNul(column(query, "name").toByteArray());
    entry.version = column(query, "version").toString();
}
} // namespace

void KDeplPackageEntry::doLoad(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (package_id == -1)
        throw KException("Invalid package id (-1)");
    package_data._packageId = package_id;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select * from deployment_packages where package_id=:package_id"));
    query.bindValue(QStringLiteral(":package_id"), package_id);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        throw KException(QStringLiteral("No package found for id %1").arg(package_id));
    readColumns(query, *this);
}

void KDeplPackageEntry::doSave(KDbConnectionPtr conn)
{
    if (!conn || package_id != -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("insert into deployment_packages (package_id, path, eula, logo, package_descriptor, "
                                 "name, version) values (NULL, :path, :eula, :logo, :package_descriptor, :name, "
                                 ":version)"));
    query.bindValue(QStringLiteral(":path"), kdNotNull(path));
    query.bindValue(QStringLiteral(":eula"), kdNotNull(kdUtf8UpToNul(eula)));
    query.bindValue(QStringLiteral(":logo"), kdNotNull(QString::fromLatin1(logo.toBase64())));
    query.bindValue(QStringLiteral(":package_descriptor"), kdNotNull(package_descriptor));
    query.bindValue(QStringLiteral(":name"), kdNotNull(name));
    query.bindValue(QStringLiteral(":version"), kdNotNull(version));
    query.execWithRetries(KD_LOG, 30);
    package_id = query.lastInsertId().toInt();
    package_data._packageId = package_id;
}

void KDeplPackageEntry::doRemove(KDbConnectionPtr conn)
{
    if (!conn || package_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "delete from deployment_packages where package_id = :package_id1 and NOT EXISTS (select "
        "deployment_tasks_descriptors.package_id from deployment_tasks_descriptors where "
        "deployment_tasks_descriptors.package_id = :package_id2)"));
    query.bindValue(QStringLiteral(":package_id1"), package_id);
    query.bindValue(QStringLiteral(":package_id2"), package_id);
    query.execWithRetries(KD_LOG, 10);
    if (query.numRowsAffected() < 1)
        return;
    package_data._packageId = package_id;
    package_data.remove(conn);
    if (!path.isEmpty()) {
        kDebug1(KD_LOG) << "Removing package file" << path;
        QFile::remove(path);
    }
}

void KDeplPackageEntry::createFromQuery(KSafeSqlQuery& query)
{
    readColumns(query, *this);
    package_data.createFromQuery(query);
}

KDeplPackageData& KDeplPackageEntry::getPackageData()
{
    if (path.isEmpty() || !package_data._data.isNull())
        return package_data;
    kDebug2(KD_LOG) << "Reading package file" << path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Cannot open package file %1. %2").arg(path, file.errorString()));
    package_data._packageId = package_id;
    package_data._data = file.readAll();
    return package_data;
}

void KDeplPackageEntry::checkPackageDataIds() const
{
    if (package_id == -1)
        throw KException("Invalid package id (-1)");
    if (package_data._packageId == -1)
        throw KException("Invalid package id (-1) in package data");
}

void KDeplPackageEntry::fillPackageData(KDbConnectionPtr conn)
{
    checkPackageDataIds();
    package_data.load(conn);
}

void KDeplPackageEntry::savePackageData(KDbConnectionPtr conn)
{
    checkPackageDataIds();
    package_data.save(conn);
}
