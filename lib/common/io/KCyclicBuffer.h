#ifndef KCYCLICBUFFER_H
#define KCYCLICBUFFER_H

#include "KException.h"
#include "KMutex.h"

#include <QtCore/QByteArray>

#include <deque>
#include <exception>
#include <mutex>

/// A bounded first-in first-out queue of byte arrays: inserting past the
/// capacity drops the oldest item. `Lock` guards insertion and extraction
/// (KMutex in the log cache; anything with lock()/unlock()).
template <class Lock>
class KCyclicBuffer
{
public:
    explicit KCyclicBuffer(quint64 maxCapacity) : _maxCapacity(maxCapacity) {}

    void insertItem(const QByteArray& item)
    {
        std::lock_guard<Lock> guard(_locker);
        _cBuffer.push_back(item);
        while (_cBuffer.size() > _maxCapacity)
            _cBuffer.pop_front();
    }

    /// Removes and returns the oldest item; an empty array when there is none.
    QByteArray extractItem()
    {
        try {
            std::lock_guard<Lock> guard(_locker);
            if (_cBuffer.empty())
                return QByteArray();
            QByteArray item = std::move(_cBuffer.front());
            _cBuffer.pop_front();
            return item;
        } catch (const std::exception& e) {
            throw KException(QStringLiteral("Failed to extract the item from the buffer: %1")
                                 .arg(QString::fromLocal8Bit(e.what())));
        }
    }

    bool isEmpty() const
    {
        std::lock_guard<Lock> guard(_locker);
        return _cBuffer.empty();
    }

    quint64 size() const
    {
        std::lock_guard<Lock> guard(_locker);
        return _cBuffer.size();
    }

    quint64 getMaxCapacity() const { return _maxCapacity; }

    void clean()
    {
        std::lock_guard<Lock> guard(_locker);
        _cBuffer.clear();
    }

private:
    KCyclicBuffer(const KCyclicBuffer&) = delete;
    KCyclicBuffer& operator=(const KCyclicBuffer&) = delete;

    std::deque<QByteArray> _cBuffer;
    mutable Lock _locker;
    quint64 _maxCapacity;
};

// The log cache's instance is compiled once, in KCyclicBuffer.cpp.
extern template class KCyclicBuffer<KMutex>;

#endif // KCYCLICBUFFER_H
