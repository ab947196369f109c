#include "NCANodeProfile.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoServerInfo.h"

#include <QtCore/QRegularExpression>
#include <QtSql/QSqlError>

NCANodeProfile::NCANodeProfile(const QString& installDir) : _nodeId(-1), _installDir(installDir)
{
}

NCANodeProfile::~NCANodeProfile() = default;

void NCANodeProfile::setPhpVersion(const QString& version)
{
    static const QRegularExpression threeNumbers(QStringLiteral("([0-9]+\\.[0-9]+)\\.([0-9]+)"));
    const QRegularExpressionMatch match = threeNumbers.match(version);
    _phpVersion = match.hasMatch() ? match.captured(1) : version;
}

bool NCANodeProfile::loadByNodeId(KDbConnectionPtr conn, int nodeId)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select * FROM NCA_NODES_PROFILE WHERE NODE_ID=:NODE_ID"));
    query.bindValue(QStringLiteral(":NODE_ID"), nodeId);
    query.exec();
    if (!query.next())
        return false;
    _nodeId = query.value(0).toInt();
    _os = query.value(1).toString();
    _arch = query.value(2).toString();
    _webserver = query.value(3).toString();
    setPhpVersion(query.value(4).toString());
    _productVersion = query.value(5).toString();
    return true;
}

void NCANodeProfile::update(KDbConnectionPtr conn)
{
    const QString statement =
        QStringLiteral("replace into NCA_NODES_PROFILE (NODE_ID, OS, ARCH, WEBSERVER, PHPVERSION, KOVOSERVER_VERSION) "
                       "VALUES (%1, :OS, :ARCH, :WEBSERVER, :PHPVERSION, :KOVOSERVER_VERSION)")
            .arg(_nodeId == -1 ? QStringLiteral("NULL") : QString::number(_nodeId));

    // The product version is written as major.minor, whatever the profile holds.
    const QString fullVersion = KovoServerInfo(_installDir, QString()).getVersion();
    const QStringList parts = fullVersion.split(QLatin1Char('.'));
    const QString productVersion =
        parts.size() < 2 ? fullVersion : parts.at(0) + QLatin1Char('.') + parts.at(1);

    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(statement);
    query.bindValue(QStringLiteral(":OS"), _os);
    query.bindValue(QStringLiteral(":ARCH"), _arch);
    query.bindValue(QStringLiteral(":WEBSERVER"), _webserver);
    query.bindValue(QStringLiteral(":PHPVERSION"), _phpVersion);
    query.bindValue(QStringLiteral(":KOVOSERVER_VERSION"), productVersion);
    if (!query.exec())
        throw KException(QStringLiteral("Failed to update node info: %1").arg(query.lastError().text()));
    if (_nodeId == -1)
        _nodeId = query.lastInsertId().toInt();
}

void NCANodeProfile::remove(KDbConnectionPtr conn)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("DELETE FROM NCA_NODES_PROFILE WHERE NODE_ID=:NODE_ID"));
    query.bindValue(QStringLiteral(":NODE_ID"), _nodeId);
    if (!query.exec())
        throw KException(QStringLiteral("Failed to delete node info: %1").arg(query.lastError().text()));
}
