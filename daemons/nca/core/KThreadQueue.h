#ifndef KTHREADQUEUE_H
#define KTHREADQUEUE_H

#include <QtCore/QList>

#include <condition_variable>
#include <mutex>

/// A FIFO shared by producer threads and one consumer: producers append under
/// the lock and wake the consumer only when the queue was empty, so a
/// producer never waits for the consumer's work.
template <typename T>
class KThreadQueue
{
public:
    virtual ~KThreadQueue() = default;

    void add(const T& value)
    {
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            wasEmpty = _items.isEmpty();
            _items.append(value);
        }
        if (wasEmpty)
            _changed.notify_one();
    }

    /// Everything queued, in order, leaving the queue empty; waits up to
    /// `timeoutMs` while it is empty (the result may then be empty).
    QList<T> takeAll(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !_items.isEmpty(); });
        QList<T> taken;
        taken.swap(_items);
        return taken;
    }

    int size() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _items.size();
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    QList<T> _items;
};

#endif // KTHREADQUEUE_H
