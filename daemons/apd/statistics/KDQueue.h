#ifndef KDQUEUE_H
#define KDQUEUE_H

#include <QtCore/QList>

#include <cerrno>
#include <ctime>
#include <pthread.h>

/// An unbounded queue between one producer thread and one consumer thread;
/// the consumer takes everything queued at once, waiting a bounded time when
/// nothing is there.
template <typename T> class KDQueue
{
public:
    KDQueue()
        : _state(new State)
    {
    }
    /// Drops what is still queued.
    virtual ~KDQueue() { delete _state; }

    void push(const T& element)
    {
        Locker lock(_state->mutex);
        const bool wasEmpty = _state->elements.isEmpty();
        _state->elements.append(element);
        if (wasEmpty)
            pthread_cond_signal(&_state->condition);
    }

    /// Moves every queued element, oldest first, into `out`; waits up to
    /// `waitMs` milliseconds for the first one and leaves `out` empty when
    /// none came.
    void takeAll(QList<T>& out, unsigned long waitMs)
    {
        Locker lock(_state->mutex);
        while (_state->elements.isEmpty()) {
            const timespec deadline = deadlineAfter(waitMs);
            if (pthread_cond_timedwait(&_state->condition, &_state->mutex, &deadline) == ETIMEDOUT
                && _state->elements.isEmpty())
                return;
        }
        out.append(_state->elements);
        _state->elements.clear();
    }

private:
    KDQueue(const KDQueue&) = delete;
    KDQueue& operator=(const KDQueue&) = delete;

    struct State
    {
        State()
        {
            pthread_mutex_init(&mutex, nullptr);
            pthread_cond_init(&condition, nullptr);
        }
        ~State()
        {
            pthread_cond_destroy(&condition);
            pthread_mutex_destroy(&mutex);
        }
        pthread_mutex_t mutex;
        pthread_cond_t condition;
        QList<T> elements;
    };

    class Locker
    {
    public:
        explicit Locker(pthread_mutex_t& mutex)
            : _mutex(mutex)
        {
            pthread_mutex_lock(&_mutex);
        }
        ~Locker() { pthread_mutex_unlock(&_mutex); }

    private:
        pthread_mutex_t& _mutex;
    };

    static timespec deadlineAfter(unsigned long waitMs)
    {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const long long nanos = (long long)now.tv_nsec + (long long)(waitMs % 1000) * 1000000LL;
        timespec deadline;
        deadline.tv_sec = now.tv_sec + time_t(waitMs / 1000) + time_t(nanos / 1000000000LL);
        deadline.tv_nsec = long(nanos % 1000000000LL);
        return deadline;
    }

    State* _state;
};

#endif // KDQUEUE_H
