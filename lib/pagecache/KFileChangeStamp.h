#ifndef KFILECHANGESTAMP_H
#define KFILECHANGESTAMP_H

#include <QtCore/QByteArray>

/// A file's modification time to the nanosecond, read with one stat and no
/// date-time object. For a check made at every request whose decision only
/// depends on the file's time: while the stamp stays the same, the decision
/// taken at the last look still holds.
class KFileChangeStamp
{
public:
    KFileChangeStamp() = default;
    /// The stamp of the file now (links followed); none when stat fails.
    static KFileChangeStamp of(const QByteArray& path);

    bool exists() const { return _exists; }
    /// True when both stamps are of an existing file with the same time.
    bool sameTimeAs(const KFileChangeStamp& other) const
    {
        return _exists && other._exists && _seconds == other._seconds && _nanoseconds == other._nanoseconds;
    }

private:
    bool _exists = false;
    qint64 _seconds = 0;
    long _nanoseconds = 0;
};

#endif // KFILECHANGESTAMP_H
