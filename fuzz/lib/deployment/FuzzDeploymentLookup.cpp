// Request URLs and script paths as the engine extensions hand them to the
// deployment information cache, against base URLs and install paths as the
// deployment daemon stores them. The input's lines are the applications'
// base URLs (also used as install paths), its last line the request. A
// lookup answers a stored id or -1, and a query string never changes what a
// URL maps to.
#include "KDCommon.h"
#include "KDeploymentInfo.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
struct Installation {
    QTemporaryDir root;
    KovoServerInfo info;

    Installation() : info(root.path(), QStringLiteral("apache"))
    {
        KDebug::setDebugLevel(KD_LOG, KDebug::KSYSTEM);
        QDir().mkpath(info.getDbDir());
        QDir().mkpath(info.getTmp());
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz-setup"));
            db.setDatabaseName(info.getDbDir() + QStringLiteral("/deployment.db"));
            db.open();
            QSqlQuery query(db);
            query.exec(QStringLiteral("CREATE TABLE deployment_apps_info (app_id INTEGER PRIMARY KEY, base_url TEXT, "
                                      "path TEXT, name TEXT, version TEXT, webserver_path TEXT)"));
            query.exec(QStringLiteral("CREATE TABLE deployment_libs_info (id INTEGER PRIMARY KEY, name TEXT, path TEXT, "
                                      "is_default INTEGER, version TEXT)"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fuzz-setup"));
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    static Installation installation;
    QStringList lines = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size)).split(QLatin1Char('\n'));
    const QString request = lines.takeLast();
    if (lines.size() > 16)
        return 0;
    KDeploymentInfo info(installation.info, KDebug::STDERR, QStringLiteral("fuzz"));
    info.clear();
    for (int i = 0; i < lines.size(); ++i)
        info.insertApp(i + 1, lines.at(i), lines.at(i), QStringLiteral("app"), QStringLiteral("1"), QString());
    info.setModified();
    info.update();
    const int byUrl = info.getAppInfoBySubUrl(request).id;
    const int byPath = info.getAppInfoBySubPath(request).id;
    for (int id : {byUrl, byPath})
        if (id != -1 && (id < 1 || id > lines.size()))
            std::abort();
    if (!request.contains(QLatin1Char('?')) && !request.contains(QLatin1Char('#')) &&
        info.getAppInfoBySubUrl(request + QStringLiteral("?next=") + lines.value(0)).id != byUrl)
        std::abort();
    return 0;
}
