#ifndef NCATASKCONSUMER_H
#define NCATASKCONSUMER_H

// The node agent's side of its task queue as the deployment daemon's tests
// need it: a thread that watches NCA_TASKS of an SQLite nca.db, records each
// row (task id, node id, extra data) and takes away those of the task ids it
// is told to consume, as the agent does once it has carried a task out.
// An optional action carries a row out first (a restart of a web server,
// say); a row whose action fails stays queued. It looks every 20 ms, or as
// the agent does: once every `agentIntervalMs` and whenever nca.db is written.
#include "NCATaskQueueWatch.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QPair>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <functional>
#include <memory>

class NcaTaskConsumer : public QThread
{
public:
    struct Row
    {
        int taskId;
        int nodeId;
        QByteArray extraData;
    };

    /// Consumes the listed task ids; every id when `consumed` is empty and `all` is set.
    NcaTaskConsumer(const QString& dbFile, const QSet<int>& consumed, bool all = false,
                    std::function<bool(const Row&)> action = {}, int agentIntervalMs = 0)
        : _dbFile(dbFile), _consumed(consumed), _all(all), _action(std::move(action)), _agentIntervalMs(agentIntervalMs)
    {
        start();
    }
    ~NcaTaskConsumer() override
    {
        _stop = true;
        wait(30000);
    }
    QList<Row> rows() const
    {
        QMutexLocker locker(&_mutex);
        return _rows;
    }
    QList<int> taskIds() const
    {
        QList<int> ids;
        for (const Row& row : rows())
            ids << row.taskId;
        return ids;
    }

protected:
    void run() override
    {
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(_dbFile);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
            std::unique_ptr<NCATaskQueueWatch> watch;
            if (_agentIntervalMs > 0)
                watch.reset(new NCATaskQueueWatch(_dbFile));
            if (db.open()) {
                QSet<int> seen;
                QSet<int> approved;
                while (!_stop) {
                    QSqlQuery query(db);
                    QList<QPair<int, Row>> fresh;
                    QList<int> taken;
                    if (query.exec(QStringLiteral("SELECT NCA_TASKS_SEQUENCE, TASK_ID, NODE_ID, EXTRA_DATA FROM "
                                                  "NCA_TASKS ORDER BY NCA_TASKS_SEQUENCE"))) {
                        while (query.next()) {
                            const int sequence = query.value(0).toInt();
                            const int taskId = query.value(1).toInt();
                            if (!seen.contains(sequence)) {
                                seen.insert(sequence);
                                fresh << qMakePair(sequence, Row{taskId, query.value(2).toInt(), query.value(3).toByteArray()});
                            }
                            if (approved.contains(sequence))
                                taken << sequence;
                        }
                    }
                    query.finish();
                    // Actions run outside the read, so the queue stays writable meanwhile.
                    for (const auto& entry : fresh) {
                        {
                            QMutexLocker locker(&_mutex);
                            _rows << entry.second;
                        }
                        if ((_all || _consumed.contains(entry.second.taskId)) && (!_action || _action(entry.second))) {
                            approved.insert(entry.first);
                            taken << entry.first;
                        }
                    }
                    for (int sequence : taken)
                        QSqlQuery(db).exec(QStringLiteral("DELETE FROM NCA_TASKS WHERE NCA_TASKS_SEQUENCE = %1").arg(sequence));
                    if (watch) {
                        // Its own erasures wake it once more; the stop is seen within the interval.
                        watch->wait(_agentIntervalMs);
                    } else {
                        QThread::msleep(20);
                    }
                }
            }
        }
        QSqlDatabase::removeDatabase(name);
    }

private:
    QString _dbFile;
    QSet<int> _consumed;
    bool _all;
    std::function<bool(const Row&)> _action;
    int _agentIntervalMs;
    std::atomic<bool> _stop{false};
    mutable QMutex _mutex;
    QList<Row> _rows;
};

#endif // NCATASKCONSUMER_H
