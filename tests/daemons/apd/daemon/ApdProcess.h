#ifndef APDPROCESS_H
#define APDPROCESS_H

// The real apd program on a fresh installation tree, for the tests that
// start it: its ini files, its log, its database and its threads.
#include "DaemonBinaries.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <csignal>
#include <functional>
#include <unistd.h>

namespace ApdTest
{
const int LongWaitMs = 60000;

/// Polls the condition until it holds or `ms` have passed.
inline bool waitUntil(const std::function<bool()>& condition, int ms)
{
    return TestWait::waitUntil(condition, ms, 10);
}

class ApdProcess
{
public:
    /// The installed apd.ini at the most verbose level, plus `directives`.
    explicit ApdProcess(const QMap<QByteArray, QByteArray>& directives = {})
    {
        EXPECT_TRUE(_install.isValid());
        QMap<QByteArray, QByteArray> all{{"kovo_deployment.daemon.log_verbosity_level", "5"}};
        for (auto it = directives.begin(); it != directives.end(); ++it)
            all.insert(it.key(), it.value());
        TestFiles::setIniDirectives(ini(), all);
    }
    ~ApdProcess()
    {
        for (QProcess* process : _processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
            delete process;
        }
    }
    ApdProcess(const ApdProcess&) = delete;
    ApdProcess& operator=(const ApdProcess&) = delete;

    QString path(const QString& relative) const { return _install.path(relative); }
    QString ini() const { return path(QStringLiteral("etc/apd.ini")); }
    QString tmp() const { return path(QStringLiteral("tmp")); }
    QString log() const { return QString::fromUtf8(_install.readFile(QStringLiteral("var/log/apd.log"))); }
    bool waitForLog(const QString& text, int count = 1) const
    {
        return waitUntil([&] { return log().count(text) >= count; }, LongWaitMs);
    }

    /// The program with these arguments, its temporary files in tmp/.
    QProcess* start(const QStringList& arguments)
    {
        auto* process = new QProcess;
        _processes << process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), tmp());
        process->setProcessEnvironment(env);
        process->start(daemonBinary("apd"), arguments);
        process->waitForStarted(LongWaitMs);
        return process;
    }
    /// In the foreground, up to the end of its start-up.
    QProcess* startRunning()
    {
        // A run before this one left its line in the same log.
        const int before = log().count(QStringLiteral("Starting up..."));
        QProcess* process = start({QStringLiteral("-e"), ini()});
        EXPECT_TRUE(waitForLog(QStringLiteral("Starting up..."), before + 1)) << log().toStdString();
        return process;
    }
    /// Ends when the process ends; -1 when it did not end in time or crashed.
    static int exitCode(QProcess* process)
    {
        if (!process->waitForFinished(LongWaitMs) || process->exitStatus() != QProcess::NormalExit)
            return -1;
        return process->exitCode();
    }
    static int stop(QProcess* process, int signal)
    {
        ::kill(static_cast<pid_t>(process->processId()), signal);
        return exitCode(process);
    }

    /// The first column of each row of a query on deployment.db.
    QStringList column(const QString& select) const
    {
        QStringList values;
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path(QStringLiteral("var/db/deployment.db")));
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(select))
                    while (query.next())
                        values << query.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase(name);
        return values;
    }
    /// Every table the installation's schema script creates.
    QStringList scriptTables() const
    {
        const QString script =
            QString::fromUtf8(_install.readFile(QStringLiteral("share/deployment_sqlite_create_database.sql")));
        QStringList tables;
        QRegularExpressionMatchIterator it =
            QRegularExpression(QStringLiteral("CREATE TABLE IF NOT EXISTS (\\w+)")).globalMatch(script);
        while (it.hasNext())
            tables << it.next().captured(1);
        tables.sort();
        return tables;
    }

    TestInstallation _install;
    QList<QProcess*> _processes;
};
} // namespace ApdTest

#endif // APDPROCESS_H
