#include "JqScheduler.h"

#include "JqStoreLog.h"
#include "KException.h"

#include <QtCore/QStringList>

#include <cctype>
#include <limits>

namespace
{
const char* const kSyntaxError = "Error in schedule string";
const char* const kValueError = "Error in shedule string";

void setRange(quint64& mask, qint64 from, qint64 to)
{
    for (qint64 v = qMax<qint64>(from, 0); v <= to && v < 64; ++v)
        mask |= quint64(1) << v;
}

bool has(quint64 mask, int v)
{
    return v >= 0 && v < 64 && (mask & (quint64(1) << v));
}

/// Decimal digits at pos; a number too long counts as a huge value.
qint64 readNumber(const char* text, int& pos)
{
    qint64 value = 0;
    while (std::isdigit(static_cast<unsigned char>(text[pos]))) {
        if (value < (qint64(1) << 40))
            value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    return value;
}

bool isDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

/// Compares two local times as the wall clock shows them.
bool wallClockEarlier(const QDateTime& a, const QDateTime& b)
{
    if (a.date() != b.date())
        return a.date() < b.date();
    return a.time() < b.time();
}

struct CronFields
{
    quint64 minutes = 0, hours = 0, days = 0, months = 0, weekdays = 0;
    bool daysFree = false, weekdaysFree = false;

    bool dayMatches(const QDate& date) const
    {
        const bool dom = has(days, date.day());
        const bool dow = has(weekdays, date.dayOfWeek());
        if (daysFree && weekdaysFree)
            return true;
        if (weekdaysFree)
            return dom;
        if (daysFree)
            return dow;
        return dom || dow;
    }
};

CronFields parseCron(const QByteArray& text)
{
    const QByteArray z = text + '\0';
    const char* s = z.constData();
    CronFields fields;
    bool free = false;
    int pos = JqScheduler::parseScheduleField(s, 0, 0, 59, fields.minutes, free);
    pos = JqScheduler::parseScheduleField(s, pos, 0, 23, fields.hours, free);
    pos = JqScheduler::parseScheduleField(s, pos, 1, 31, fields.days, fields.daysFree);
    pos = JqScheduler::parseScheduleField(s, pos, 1, 12, fields.months, free);
    pos = JqScheduler::parseScheduleField(s, pos, 0, 7, fields.weekdays, fields.weekdaysFree);
    if (s[pos] != '\0')
        throw KException(kValueError);
    // Sunday is 0 and 7; dates give Monday 1 to Sunday 7.
    if (has(fields.weekdays, 0))
        fields.weekdays |= quint64(1) << 7;
    return fields;
}

void fixDaylightSaving(const QDateTime& given, QDateTime& result, bool dstFixed,
                       void (*again)(const QByteArray&, QDateTime&, bool), const QByteArray& text)
{
    if (dstFixed || wallClockEarlier(given, result))
        return;
    kDebug1(JqStoreLog::stream) << "Fixing daylight saving time.." << result.toString(Qt::ISODate);
    again(text, result, true);
}
} // namespace

int JqScheduler::parseScheduleField(const char* text, int pos, int min, int max, quint64& mask, bool& unrestricted)
{
    unrestricted = false;
    mask = 0;
    if (text[pos] == '\0') {
        setRange(mask, min, max);
        unrestricted = true;
        return pos;
    }
    if (text[pos] == '*') {
        ++pos;
        if (text[pos] == '/') {
            ++pos;
            if (!isDigit(text[pos]))
                throw KException(kSyntaxError);
            const qint64 step = readNumber(text, pos);
            if (step == 0 || step < min || step > max)
                throw KException(kValueError);
            // Steps count from 0, not from the field's minimum.
            for (int v = min; v <= max; ++v)
                if (v % step == 0)
                    setRange(mask, v, v);
        } else {
            setRange(mask, min, max);
            unrestricted = true;
        }
    } else {
        for (;;) {
            if (!isDigit(text[pos]))
                throw KException(kSyntaxError);
            const qint64 from = readNumber(text, pos);
            if (from < min || from > max)
                throw KException(kValueError);
            qint64 to = from;
            if (text[pos] == '-') {
                ++pos;
                if (!isDigit(text[pos]))
                    throw KException(kSyntaxError);
                to = readNumber(text, pos);
                if (to < from)
                    throw KException(kValueError);
            }
            setRange(mask, from, to);
            if (text[pos] != ',')
                break;
            ++pos;
        }
    }
    if (text[pos] == ' ') {
        while (text[pos] == ' ')
            ++pos;
        return pos;
    }
    if (text[pos] == '\0')
        return pos;
    throw KException(kValueError);
}

void JqScheduler::scheduleCronJob(const QByteArray& text, QDateTime& time, bool dstFixed)
{
    const QDateTime given = time;
    time = time.addSecs(60 - time.time().second());
    const CronFields fields = parseCron(text);

    int monthChanges = 0;
    for (;;) {
        if (!has(fields.months, time.date().month())) {
            time = QDateTime(QDate(time.date().year(), time.date().month(), 1), QTime(0, 0));
            do
                time = time.addMonths(1);
            while (!has(fields.months, time.date().month()));
        }
        if (!fields.dayMatches(time.date())) {
            time = QDateTime(time.date(), QTime(0, 0));
            bool restart = false;
            for (;;) {
                time = time.addDays(1);
                if (time.date().day() == 1) {
                    // A date that never comes (31 February) is given up.
                    if (monthChanges > 96)
                        throw KException(kValueError);
                    ++monthChanges;
                    restart = true;
                    break;
                }
                if (fields.dayMatches(time.date()))
                    break;
            }
            if (restart)
                continue;
        }
        if (!has(fields.hours, time.time().hour())) {
            time = QDateTime(time.date(), QTime(time.time().hour(), 0));
            bool restart = false;
            do {
                time = time.addSecs(3600);
                if (time.time().hour() == 0) {
                    restart = true;
                    break;
                }
            } while (!has(fields.hours, time.time().hour()));
            if (restart)
                continue;
        }
        bool restart = false;
        while (!has(fields.minutes, time.time().minute())) {
            time = time.addSecs(60);
            if (time.time().minute() == 0) {
                restart = true;
                break;
            }
        }
        if (!restart)
            break;
    }
    fixDaylightSaving(given, time, dstFixed, &JqScheduler::scheduleCronJob, text);
}

void JqScheduler::scheduleIntervalJob(const QByteArray& text, QDateTime& time, bool dstFixed)
{
    const QDateTime given = time;
    const QString whole = QString::fromUtf8(text);
    const QStringList parts = whole.split(QLatin1Char(' '));
    if (parts.size() < 2)
        throw KException(QStringLiteral("Invalid interval - %1").arg(whole));
    bool ok = false;
    const qint64 count = parts.at(1).toLongLong(&ok);
    if (!ok)
        throw KException("Job Queue: was not able to transform from qt string to long number");
    const QChar unit = parts.at(0).isEmpty() ? QChar() : parts.at(0).at(0);
    qint64 unitSeconds = 0;
    if (unit == QLatin1Char('S'))
        unitSeconds = 1;
    else if (unit == QLatin1Char('M'))
        unitSeconds = 60;
    else if (unit == QLatin1Char('H'))
        unitSeconds = 3600;
    else if (unit == QLatin1Char('D'))
        unitSeconds = 86400;
    else
        throw KException("Job has bad regular schedule'");
    // A count below 1 never moves the time on: the release of the rule's
    // jobs would repeat for ever.
    if (count < 1)
        throw KException(QStringLiteral("Invalid interval - %1").arg(whole));
    // Times are 32-bit second counts: a next time past their range would
    // wrap round into the past, so such an interval is refused instead.
    const qint64 limit = qint64(std::numeric_limits<quint32>::max());
    const qint64 start = time.toSecsSinceEpoch();
    if (count > limit / unitSeconds || start + count * unitSeconds > limit)
        throw KException(QStringLiteral("Invalid interval - %1").arg(whole));
    time = QDateTime::fromSecsSinceEpoch(start + count * unitSeconds);
    fixDaylightSaving(given, time, dstFixed, &JqScheduler::scheduleIntervalJob, text);
}
