#ifndef RECORDINGOPERATIONS_H
#define RECORDINGOPERATIONS_H

// The deployment manager's operations as a test sees them: each call is
// recorded ("<operation> <task type>"), may be made to fail with a message,
// and may run a check of the test's own while the task is being worked on.
#include "KDEngineOperations.h"
#include "KDeplTask.h"
#include "KException.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>

#include <functional>

class RecordingOperations : public KDEngineOperations
{
public:
    /// The calls so far (thread-safe).
    QStringList calls() const
    {
        QMutexLocker locker(&_mutex);
        return _calls;
    }
    /// Every later call of the operation throws KException with the text.
    void failWith(const QString& operation, const QString& message)
    {
        QMutexLocker locker(&_mutex);
        _failures.insert(operation, message);
    }
    /// Runs inside every task operation, before it is recorded as done.
    std::function<void(const QString& operation, KDeplTask& task, KDbConnectionPtr connection)> onTask;
    /// Runs inside deployDefaultLibraries.
    std::function<void(KDbConnectionPtr connection)> onDefaultLibraries;

    void deploy(KDeplTask& t, KDbConnectionPtr c) override { task("deploy", t, c); }
    void redeploy(KDeplTask& t, KDbConnectionPtr c) override { task("redeploy", t, c); }
    void upgrade(KDeplTask& t, KDbConnectionPtr c) override { task("upgrade", t, c); }
    void remove(KDeplTask& t, KDbConnectionPtr c) override { task("remove", t, c); }
    void rollback(KDeplTask& t, KDbConnectionPtr c) override { task("rollback", t, c); }
    void enablePlugin(KDeplTask& t, KDbConnectionPtr c) override { task("enablePlugin", t, c); }
    void disablePlugin(KDeplTask& t, KDbConnectionPtr c) override { task("disablePlugin", t, c); }
    void integrateApp(KDeplTask& t, KDbConnectionPtr c) override { task("integrateApp", t, c); }
    void downloadFile(KDeplTask& t, KDbConnectionPtr c) override { task("downloadFile", t, c); }
    void cancelDownloadFile(KDeplTask& t, KDbConnectionPtr c) override { task("cancelDownloadFile", t, c); }
    void deleteAppsData(KDbConnectionPtr) override { record(QStringLiteral("deleteAppsData")); }
    bool defaultLibVersionUpdated(KDbConnectionPtr, int id) override
    {
        record(QStringLiteral("defaultLibVersionUpdated %1").arg(id));
        return true;
    }
    void deployDefaultLibraries(KDbConnectionPtr c) override
    {
        record(QStringLiteral("deployDefaultLibraries"));
        if (onDefaultLibraries)
            onDefaultLibraries(c);
    }
    void deployDefaultPlugins(KDbConnectionPtr) override { record(QStringLiteral("deployDefaultPlugins")); }
    void updateDownloadData(KDbConnectionPtr) override { record(QStringLiteral("updateDownloadData")); }

private:
    void record(const QString& call)
    {
        QMutexLocker locker(&_mutex);
        _calls << call;
    }
    void task(const char* operation, KDeplTask& t, KDbConnectionPtr c)
    {
        const QString name = QString::fromLatin1(operation);
        if (onTask)
            onTask(name, t, c);
        QString failure;
        {
            QMutexLocker locker(&_mutex);
            failure = _failures.value(name);
        }
        record(name + QLatin1Char(' ') + QString::fromUtf8(t.type));
        if (!failure.isEmpty())
            throw KException(failure);
    }

    mutable QMutex _mutex;
    QStringList _calls;
    QMap<QString, QString> _failures;
};

#endif // RECORDINGOPERATIONS_H
