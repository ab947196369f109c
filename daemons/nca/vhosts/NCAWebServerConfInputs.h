#ifndef NCAWEBSERVERCONFINPUTS_H
#define NCAWEBSERVERCONFINPUTS_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <ctime>
#include <vector>

/// What a configuration parse read from the file system: each file it looked
/// at (also one that was missing) and each directory whose listing it took,
/// with the identity each had (device, inode, mode, size, modification and
/// change times). `unchanged()` tells whether a parse now would read the same
/// bytes, so that its result can be used again. A change within two seconds
/// of the parse's start may share its time stamp with what the parse read
/// (time stamps are coarser than edits can be quick): such a record is not
/// `reliable()`.
class NCAWebServerConfInputs
{
public:
    /// `parseStart` is when the parse began.
    explicit NCAWebServerConfInputs(time_t parseStart = ::time(nullptr));

    /// A file (or a path that turned out to be none) the parse reads.
    void addFile(const QString& path);
    /// A directory whose listing the parse takes.
    void addDirectory(const QString& path);

    bool reliable() const { return _reliable; }
    /// The span in seconds (2); a test sets it below zero to trust every record.
    static int s_racySeconds;
    /// Every path still has the identity it had when it was added.
    bool unchanged() const;
    int size() const { return int(_entries.size()); }

private:
    struct Entry
    {
        QByteArray path;
        bool exists = false;
        quint64 device = 0;
        quint64 inode = 0;
        quint32 mode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const Entry& other) const;
    };

    static Entry identity(const QByteArray& path);
    void add(const QByteArray& path);

    time_t _parseStart;
    bool _reliable = true;
    std::vector<Entry> _entries;
};

#endif // NCAWEBSERVERCONFINPUTS_H
