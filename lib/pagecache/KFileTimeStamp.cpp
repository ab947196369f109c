#include "KFileTimeStamp.h"

#include <utime.h>

time_t KFileTimeStamp::getFileTimeStamp(const struct stat* info)
{
    return info ? info->st_mtime : time_t(-1);
}

time_t KFileTimeStamp::getFileTimeStamp(const char* fileName)
{
    if (!fileName)
        return -1;
    struct stat info;
    if (::stat(fileName, &info) != 0)
        return -1;
    return info.st_mtime;
}

bool KFileTimeStamp::setFileTimeStamp(const char* fileName, time_t timeStamp)
{
    if (!fileName)
        return false;
    struct utimbuf times;
    times.actime = 0;
    times.modtime = timeStamp;
    return ::utime(fileName, &times) == 0;
}
