#ifndef APDFUZZINSTALLATION_H
#define APDFUZZINSTALLATION_H

// A fresh installation for the deployment daemon's targets, laid out by the
// install step's own script (as the tests do), with apd's configuration read
// from it and its log streams pointed nowhere. Built once per fuzzing run; its
// tmp directory is the process's (KOVO_TMPDIR), so the semaphores apd's code
// makes are keyed there, and go with the installation.
#include "APDStatsLog.h"
#include "FuzzLeftovers.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KovoServerInfo.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <cstdio>
#include <cstdlib>
#include <memory>

class ApdFuzzInstallation
{
public:
    ApdFuzzInstallation() : _root(QDir::tempPath() + QStringLiteral("/kovo-fuzz-XXXXXX"))
    {
        QProcess cmake;
        cmake.start(QStringLiteral(KOVO_CMAKE_COMMAND),
                    {QStringLiteral("-DKOVO_SOURCE_DIR=") + QStringLiteral(KOVO_SOURCE_DIR),
                     QStringLiteral("-DKOVO_PREFIX=") + _root.path(), QStringLiteral("-P"),
                     QStringLiteral(KOVO_SOURCE_DIR) + QStringLiteral("/cmake/KovoInstallTree.cmake")});
        if (!_root.isValid() || !cmake.waitForFinished(60000) || cmake.exitStatus() != QProcess::NormalExit
            || cmake.exitCode() != 0) {
            std::fprintf(stderr, "cannot lay out an installation: %s\n", cmake.readAllStandardError().constData());
            std::abort();
        }
        qputenv("KOVO_TMPDIR", QFile::encodeName(path(QStringLiteral("tmp"))));
        _config.reset(new KDConfig(path(QStringLiteral("etc/apd.ini"))));
        _config->loadINISettings();
        KD_LOG = KDebug::DEVNULL;
        STATS_LOG = KDebug::DEVNULL;
    }

    // The semaphores first: their key files go with the folder.
    ~ApdFuzzInstallation() { fuzzleftovers::removeSemaphoresKeyedIn(path(QStringLiteral("tmp"))); }
    ApdFuzzInstallation(const ApdFuzzInstallation&) = delete;
    ApdFuzzInstallation& operator=(const ApdFuzzInstallation&) = delete;

    QString path(const QString& relative) const { return _root.path() + QLatin1Char('/') + relative; }
    const KDConfig& config() const { return *_config; }

    /// The node status table of the deployment database, which the status
    /// reporter writes when it takes its configuration.
    void createNodeStatusTable() const
    {
        const KovoServerInfo info(_root.path(), QStringLiteral("apache"));
        QDir().mkpath(info.getDbDir());
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz-setup"));
            db.setDatabaseName(info.getDbDir() + QStringLiteral("/deployment.db"));
            db.open();
            QSqlQuery(db).exec(QStringLiteral("CREATE TABLE IF NOT EXISTS deployment_nodes_status (node_id INTEGER "
                                              "PRIMARY KEY, status TEXT, last_updated INTEGER)"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fuzz-setup"));
    }

private:
    QTemporaryDir _root;
    std::unique_ptr<KDConfig> _config;
};

#endif // APDFUZZINSTALLATION_H
