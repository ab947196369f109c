#ifndef KMQUEUE_H
#define KMQUEUE_H

#include <QtCore/QList>

#include <pthread.h>
#include <sys/time.h>

/// A queue between producer threads and one consumer thread: a POSIX mutex
/// and condition variable over a list. A producer signals when it makes an
/// empty list non-empty; the consumer waits at most a second at a time, so
/// it can look at its stop flag. The queue does not own pointers it holds.
template <typename T>
class KMQueue
{
public:
    KMQueue()
    {
        pthread_mutex_init(&_mutex, nullptr);
        pthread_cond_init(&_cond, nullptr);
    }
    virtual ~KMQueue()
    {
        pthread_cond_destroy(&_cond);
        pthread_mutex_destroy(&_mutex);
    }

    void push(const T& item)
    {
        Locker lock(&_mutex);
        const bool wasEmpty = _list.isEmpty();
        _list.append(item);
        if (wasEmpty)
            pthread_cond_signal(&_cond);
    }

    /// Waits up to one second for an item; false when none came.
    bool takeOne(T& item)
    {
        Locker lock(&_mutex);
        if (!waitForItems())
            return false;
        item = _list.takeFirst();
        return true;
    }

    /// Waits up to one second for items and takes them all.
    QList<T> takeAll()
    {
        Locker lock(&_mutex);
        QList<T> items;
        if (waitForItems())
            items.swap(_list);
        return items;
    }

    /// Takes whatever is queued without waiting.
    QList<T> drain()
    {
        Locker lock(&_mutex);
        QList<T> items;
        items.swap(_list);
        return items;
    }

    /// Wakes a waiting consumer at once (to see a stop request).
    void wake()
    {
        Locker lock(&_mutex);
        pthread_cond_broadcast(&_cond);
    }

    int size()
    {
        Locker lock(&_mutex);
        return _list.size();
    }

private:
    KMQueue(const KMQueue&) = delete;
    KMQueue& operator=(const KMQueue&) = delete;

    class Locker
    {
    public:
        explicit Locker(pthread_mutex_t* mutex) : _m(mutex) { pthread_mutex_lock(_m); }
        ~Locker() { pthread_mutex_unlock(_m); }

    private:
        pthread_mutex_t* _m;
    };

    bool waitForItems()
    {
        if (_list.isEmpty()) {
            timeval now;
            gettimeofday(&now, nullptr);
            timespec deadline;
            deadline.tv_sec = now.tv_sec + 1;
            deadline.tv_nsec = long(now.tv_usec) * 1000;
            pthread_cond_timedwait(&_cond, &_mutex, &deadline);
        }
        return !_list.isEmpty();
    }

    pthread_mutex_t _mutex;
    pthread_cond_t _cond;
    QList<T> _list;
};

#endif // KMQUEUE_H
