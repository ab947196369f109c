#include "KFileChangeStamp.h"

#include <sys/stat.h>

KFileChangeStamp KFileChangeStamp::of(const QByteArray& path)
{
    KFileChangeStamp stamp;
    struct stat info;
    if (path.isEmpty() || ::stat(path.constData(), &info) != 0)
        return stamp;
    stamp._exists = true;
    stamp._seconds = qint64(info.st_mtim.tv_sec);
    stamp._nanoseconds = info.st_mtim.tv_nsec;
    return stamp;
}
