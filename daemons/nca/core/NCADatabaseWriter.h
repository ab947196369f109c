#ifndef NCADATABASEWRITER_H
#define NCADATABASEWRITER_H

#include "KThread.h"
#include "KThreadQueue.h"

#include <QtCore/QList>

#include <atomic>
#include <functional>
#include <memory>

class KDb;
class NCAConfig;
class NCADBRecord;

/// A background writer of database records that other threads hand over:
/// everything queued is written as one batch, in one transaction, on a
/// connection of the writer's own. The records stay owned by their producers.
class NCADatabaseWriter : public KThread
{
public:
    /// Builds the pool; does not start the thread.
    explicit NCADatabaseWriter(const NCAConfig& config);
    ~NCADatabaseWriter() override;

    /// Any thread: queues the record for the next batch.
    static void add(NCADBRecord* record);
    /// Asks the loop to end and waits for it (within about a second plus the
    /// batch being written).
    void stop();
    void run() override;

    /// Called after each batch, on the writer thread, with the records and
    /// whether they were committed; lets a producer learn when it may release
    /// its records. Set before start.
    void setBatchDone(std::function<void(const QList<NCADBRecord*>&, bool)> done) { _batchDone = std::move(done); }

    static KThreadQueue<NCADBRecord*> _queue;

private:
    /// Writes one batch in one transaction; throws KException (nothing is
    /// committed then).
    void doWrite(QList<NCADBRecord*>& batch);

    std::atomic<bool> _stop;
    std::unique_ptr<KDb> _db;
    std::function<void(const QList<NCADBRecord*>&, bool)> _batchDone;
};

#endif // NCADATABASEWRITER_H
