// The date formatter: date() format characters over a Unix time, in local
// time (the process time zone) or in UTC.

#include "kovo_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

const char *const kDayFull[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthFull[] = {"January", "February", "March", "April", "May", "June",
                                  "July", "August", "September", "October", "November", "December"};
const char *const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leapYear(long y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int month, long year)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && leapYear(year) ? 29 : days[month];
}

// ISO-8601 week number and the year it belongs to.
void isoWeek(const struct tm& t, int *week, long *year)
{
    long y = t.tm_year + 1900L;
    int wday = (t.tm_wday + 6) % 7; // Monday 0
    int w = (t.tm_yday - wday + 10) / 7;
    if (w < 1) {
        y--;
        int prevDays = leapYear(y) ? 366 : 365;
        w = (t.tm_yday + prevDays - wday + 10) / 7;
    } else if (w == 53) {
        int daysInYear = leapYear(y) ? 366 : 365;
        if (t.tm_yday - wday + 3 >= daysInYear) {
            w = 1;
            y++;
        }
    }
    *week = w;
    *year = y;
}

void appendOffset(smart_str *out, long gmtoff, bool colon)
{
    char buf[48];
    long a = gmtoff < 0 ? -gmtoff : gmtoff;
    snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", gmtoff < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    smart_str_appends(out, buf);
}

void appendNumber(smart_str *out, const char *format, long value)
{
    char buf[32];
    snprintf(buf, sizeof buf, format, value);
    smart_str_appends(out, buf);
}

} // namespace

kovo_string *php_format_date(const char *format, size_t format_len, time_t ts, kovo_bool localtime)
{
    struct tm t;
    if (localtime) {
        tzset();
        localtime_r(&ts, &t);
    } else {
        gmtime_r(&ts, &t);
    }
    long gmtoff = localtime ? long(t.tm_gmtoff) : 0;
    const char *zone = localtime && t.tm_zone ? t.tm_zone : "UTC";
    long year = t.tm_year + 1900L;
    smart_str out = {nullptr, 0};
    for (size_t i = 0; i < format_len; i++) {
        char c = format[i];
        switch (c) {
        case 'd': appendNumber(&out, "%02ld", t.tm_mday); break;
        case 'D': smart_str_appends(&out, kDayShort[t.tm_wday]); break;
        case 'j': appendNumber(&out, "%ld", t.tm_mday); break;
        case 'l': smart_str_appends(&out, kDayFull[t.tm_wday]); break;
        case 'N': appendNumber(&out, "%ld", t.tm_wday == 0 ? 7 : t.tm_wday); break;
        case 'S': {
            int d = t.tm_mday;
            const char *suffix = (d % 10 == 1 && d != 11) ? "st" : (d % 10 == 2 && d != 12) ? "nd"
                                 : (d % 10 == 3 && d != 13) ? "rd" : "th";
            smart_str_appends(&out, suffix);
            break;
        }
        case 'w': appendNumber(&out, "%ld", t.tm_wday); break;
        case 'z': appendNumber(&out, "%ld", t.tm_yday); break;
        case 'W':
        case 'o': {
            int week;
            long isoYear;
            isoWeek(t, &week, &isoYear);
            if (c == 'W') {
                appendNumber(&out, "%02ld", week);
            } else {
                appendNumber(&out, "%ld", isoYear);
            }
            break;
        }
        case 'F': smart_str_appends(&out, kMonthFull[t.tm_mon]); break;
        case 'm': appendNumber(&out, "%02ld", t.tm_mon + 1); break;
        case 'M': smart_str_appends(&out, kMonthShort[t.tm_mon]); break;
        case 'n': appendNumber(&out, "%ld", t.tm_mon + 1); break;
        case 't': appendNumber(&out, "%ld", daysInMonth(t.tm_mon, year)); break;
        case 'L': smart_str_appendc(&out, leapYear(year) ? '1' : '0'); break;
        case 'Y': appendNumber(&out, "%ld", year); break;
        case 'y': appendNumber(&out, "%02ld", year % 100); break;
        case 'a': smart_str_appends(&out, t.tm_hour >= 12 ? "pm" : "am"); break;
        case 'A': smart_str_appends(&out, t.tm_hour >= 12 ? "PM" : "AM"); break;
        case 'B': {
            // Swatch beat: internet time of Biel (UTC+1).
            long beat = ((long(ts) + 3600) % 86400 + 86400) % 86400;
            appendNumber(&out, "%03ld", (beat * 10) / 864 % 1000);
            break;
        }
        case 'g': appendNumber(&out, "%ld", t.tm_hour % 12 ? t.tm_hour % 12 : 12); break;
        case 'G': appendNumber(&out, "%ld", t.tm_hour); break;
        case 'h': appendNumber(&out, "%02ld", t.tm_hour % 12 ? t.tm_hour % 12 : 12); break;
        case 'H': appendNumber(&out, "%02ld", t.tm_hour); break;
        case 'i': appendNumber(&out, "%02ld", t.tm_min); break;
        case 's': appendNumber(&out, "%02ld", t.tm_sec); break;
        case 'u': smart_str_appends(&out, "000000"); break;
        case 'v': smart_str_appends(&out, "000"); break;
        case 'e': {
            const char *tz = localtime ? getenv("TZ") : nullptr;
            smart_str_appends(&out, tz && *tz ? (*tz == ':' ? tz + 1 : tz) : "UTC");
            break;
        }
        case 'I': smart_str_appendc(&out, localtime && t.tm_isdst > 0 ? '1' : '0'); break;
        case 'O': appendOffset(&out, gmtoff, false); break;
        case 'P': appendOffset(&out, gmtoff, true); break;
        case 'T': smart_str_appends(&out, zone); break;
        case 'Z': appendNumber(&out, "%ld", gmtoff); break;
        case 'c': {
            char buf[64];
            snprintf(buf, sizeof buf, "%04ld-%02d-%02dT%02d:%02d:%02d", year, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
            smart_str_appends(&out, buf);
            appendOffset(&out, gmtoff, true);
            break;
        }
        case 'r': {
            char buf[64];
            snprintf(buf, sizeof buf, "%s, %02d %s %04ld %02d:%02d:%02d ", kDayShort[t.tm_wday], t.tm_mday,
                     kMonthShort[t.tm_mon], year, t.tm_hour, t.tm_min, t.tm_sec);
            smart_str_appends(&out, buf);
            appendOffset(&out, gmtoff, false);
            break;
        }
        case 'U': appendNumber(&out, "%ld", long(ts)); break;
        case '\\':
            if (i + 1 < format_len) {
                i++;
            }
            smart_str_appendc(&out, format[i]);
            break;
        default:
            smart_str_appendc(&out, c);
            break;
        }
    }
    kovo_string *s = smart_str_extract(&out);
    return s ? s : kovo_string_init("", 0, 0);
}
