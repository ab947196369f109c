#ifndef KFILETIMESTAMP_H
#define KFILETIMESTAMP_H

#include <ctime>
#include <sys/stat.h>

/// A file's modification time, which the disk storage uses as its entries' expiry.
class KFileTimeStamp
{
public:
    /// The modification time of an earlier stat; -1 for none.
    static time_t getFileTimeStamp(const struct stat* info);
    /// The modification time (links followed); -1 when the name is null or stat fails.
    static time_t getFileTimeStamp(const char* fileName);
    /// Sets the modification time to `timeStamp` and the access time to 0.
    static bool setFileTimeStamp(const char* fileName, time_t timeStamp);
};

#endif // KFILETIMESTAMP_H
