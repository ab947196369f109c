#include "KDownloadResult.h"

bool KDownloadResult::operator==(const KDownloadResult& other) const
{
    return url == other.url && downloaded == other.downloaded && total == other.total && path == other.path
           && status == other.status && message == other.message && startTime == other.startTime;
}
