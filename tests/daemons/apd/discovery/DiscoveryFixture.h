#ifndef DISCOVERYFIXTURE_H
#define DISCOVERYFIXTURE_H

// The daemon of DaemonFixture on a node whose nca.db holds virtual hosts, with
// document roots in a private directory, for what discovery records.
#include "../daemon/DaemonFixture.h"

#include "KDCommon.h"
#include "KDDetectAppsObject.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <functional>

class DiscoveryFixture : public DaemonFixture
{
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        if (HasFatalFailure())
            return;
        QString error;
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(ncaDb(), install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
        ASSERT_TRUE(roots.isValid());
        detector = daemon->appsDetector();
        ASSERT_TRUE(detector);
    }

    QString ncaDb() const { return install.path(QStringLiteral("var/db/nca.db")); }
    /// A directory under the private roots, made with its parents.
    QString dir(const QString& relative) const
    {
        const QString path = roots.path() + QLatin1Char('/') + relative;
        QDir().mkpath(path);
        return path;
    }

    /// One row of NCA_VHOSTS with one binding (none when port is -2).
    void addVhost(const QString& name, const QString& docRoot, int port = 80, const QString& address = QStringLiteral("*"),
                  bool isDefault = false, bool ssl = false)
    {
        ++lastVhostId;
        QString error;
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
            ncaDb(),
            QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, DOCUMENT_ROOT, IS_SSL, IS_DEFAULT, UNIQUE_NAME, CONFIG_FILE) "
                           "VALUES (%1, '%2', '%3', %4, %5, '%2:%6', '/etc/sites/%2.conf')")
                .arg(lastVhostId)
                .arg(name, docRoot)
                .arg(ssl ? 1 : 0)
                .arg(isDefault ? 1 : 0)
                .arg(port),
            &error))
            << error.toStdString();
        if (port == -2)
            return;
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
            ncaDb(),
            QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, IS_SSL, HOSTNAME, PORT, ADDRESS) "
                           "VALUES (%1, %2, '%3', %4, '%5')")
                .arg(lastVhostId)
                .arg(ssl ? 1 : 0)
                .arg(name)
                .arg(port)
                .arg(address),
            &error))
            << error.toStdString();
    }

    /// "base_url status install_path" of every status row of the node, sorted.
    QStringList statusRows()
    {
        QStringList rows = column(QStringLiteral(
            "SELECT a.base_url || ' ' || s.status || ' ' || s.install_path FROM deployment_app_status s "
            "JOIN deployment_apps_versions v ON v.app_version_id = s.app_version_id "
            "JOIN deployment_apps a ON a.app_id = v.app_id"));
        rows.sort();
        return rows;
    }
    int count(const QString& table) { return column(QStringLiteral("SELECT COUNT(*) FROM ") + table).value(0).toInt(); }

    void rescan()
    {
        KDbConnectionPtr connection = daemon->database()->getConnection();
        detector->rescan(connection);
    }

    /// Serves the main thread's events until the condition holds, at most `ms`.
    static bool processEventsUntil(const std::function<bool()>& condition, int ms = 20000)
    {
        return TestWait::waitServingEvents(condition, ms);
    }

    QTemporaryDir roots;
    KDDetectAppsObject* detector = nullptr;
    int lastVhostId = 0;
};

#endif // DISCOVERYFIXTURE_H
