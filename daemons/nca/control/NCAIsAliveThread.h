#ifndef NCAISALIVETHREAD_H
#define NCAISALIVETHREAD_H

#include "KThread.h"

#include <QtCore/QtGlobal>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class KDb;
class KDbConnectionPtr;
class NCAConfig;

/// The node's heartbeat: stamps its row of NCA_TIMESTAMP with the database's
/// clock once per keep-alive interval, on a pool of its own, and deletes the
/// row when stopped. Other nodes judge a stale stamp as a node gone.
class NCAIsAliveThread : public KThread
{
public:
    /// Copies the node id and interval; does not start the thread.
    explicit NCAIsAliveThread(const NCAConfig& config);
    /// The thread must have ended before.
    ~NCAIsAliveThread() override;

    void run() override;
    /// Asks the loop to end and waits for it (its sleep cut short, after the
    /// row's deletion). Called at most once.
    void stop();
    /// Ends the loop without the final delete, so the row ages (a node id
    /// change); waits for the thread.
    void abandon();

    int nodeId() const { return _nodeId; }
    /// The length of the thread's second in ms: its interval and the 30 s
    /// an outage stays quiet are counted in it. 1000 unless a test shortens it.
    static void setSecondMs(int ms) { s_secondMs = ms; }
    /// Writes one stamp now, on a connection of the thread's pool (what each
    /// cycle does); throws KException when it cannot.
    void stamp();
    /// Counts each stamp's start and its end: odd while a stamp is being
    /// written. Tells the main loop's watch of nca.db that a write was ours.
    quint64 stampWrites() const { return _stampWrites; }

private:
    void removeRow();
    /// A temporary connection from the pool; throws KException when there is none.
    KDbConnectionPtr connection();
    void finish();
    /// Sets the stop flag and ends the sleep between stamps, so a stop does
    /// not wait out the interval.
    void requestStop();

    std::atomic<bool> _stop;
    std::mutex _sleepMutex;
    std::condition_variable _wake;
    std::atomic<bool> _keepRow;
    std::atomic<quint64> _stampWrites{0};
    int _nodeId;
    std::unique_ptr<KDb> _db;
    int _interval;
    /// No journal mode is configured: an SQLite stamp keeps its journal file.
    bool _keepJournal;
    static int s_secondMs;
};

#endif // NCAISALIVETHREAD_H
