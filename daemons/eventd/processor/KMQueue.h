#ifndef KMQUEUE_H
#define KMQUEUE_H

#include <QtCore/QList>

#include <cerrno>

#include <pthread.h>
#include <sys/time.h>

/// A queue between producer threads and one consumer thread: a POSIX mutex
/// and condition variable over a list. A producer signals when it makes an
/// empty list non-empty; the consumer waits at most a second at a time, so
/// it can look at its stop flag, and not at all once woken. The queue does
/// not own pointers it holds.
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
        if (wasEmpty || _list.size() == _wakeAt)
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

    /// Waits until `count` items are queued, wake() is called or
    /// `milliseconds` have passed, whichever comes first; takes nothing.
    void waitForCount(int count, int milliseconds)
    {
        Locker lock(&_mutex);
        const timespec until = deadline(milliseconds);
        _wakeAt = count;
        while (_list.size() < count && !_woken)
            if (pthread_cond_timedwait(&_cond, &_mutex, &until) == ETIMEDOUT)
                break;
        _wakeAt = -1;
        _woken = false;
    }

    /// Wakes a waiting consumer at once (to see a stop request). A consumer
    /// that is busy meanwhile does not wait at its next wait: the wake is
    /// kept until a wait has ended with it.
    void wake()
    {
        Locker lock(&_mutex);
        _woken = true;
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
        if (_list.isEmpty() && !_woken) {
            const timespec until = deadline(1000);
            pthread_cond_timedwait(&_cond, &_mutex, &until);
        }
        _woken = false;
        return !_list.isEmpty();
    }

    static timespec deadline(int milliseconds)
    {
        timeval now;
        gettimeofday(&now, nullptr);
        const long long nanoseconds = (long long)(now.tv_usec) * 1000 + (long long)(milliseconds % 1000) * 1000000;
        timespec until;
        until.tv_sec = now.tv_sec + milliseconds / 1000 + time_t(nanoseconds / 1000000000);
        until.tv_nsec = long(nanoseconds % 1000000000);
        return until;
    }

    pthread_mutex_t _mutex;
    pthread_cond_t _cond;
    QList<T> _list;
    int _wakeAt = -1; // the size at which a push wakes waitForCount
    bool _woken = false;
};

#endif // KMQUEUE_H
