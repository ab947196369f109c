// Schedule texts of recurring jobs, as clients send them: a cron text or an
// interval text. Either a clear error, or a next time later than the start,
// found after a bounded search.
#include "JqScheduler.h"
#include "JqStoreLog.h"
#include "KException.h"

#include <QtCore/QDateTime>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace
{
void check(const QDateTime& from, const QDateTime& next)
{
    if (!next.isValid())
        std::abort();
    if (next.toSecsSinceEpoch() <= from.toSecsSinceEpoch())
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A zone whose clocks change, so the correction runs too.
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    JqStoreLog::stream = KDebug::DEVNULL;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256)
        return 0;
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    // The daylight-saving changes of 2026 and an ordinary day.
    const qint64 starts[] = {1774746000, 1792889940, 1772445600};
    for (const qint64 start : starts) {
        const QDateTime from = QDateTime::fromSecsSinceEpoch(start);
        QDateTime cron = from;
        try {
            JqScheduler::scheduleCronJob(text, cron, false);
            check(from, cron);
        } catch (KException&) {
        }
        QDateTime interval = from;
        try {
            JqScheduler::scheduleIntervalJob(text, interval, false);
            check(from, interval);
        } catch (KException&) {
        }
    }
    return 0;
}
