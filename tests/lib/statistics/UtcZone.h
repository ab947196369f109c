#ifndef UTCZONE_H
#define UTCZONE_H

#include <cstdlib>
#include <ctime>

/// List times are local date-times; the golden bytes are written for UTC.
inline void useUtcZone()
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

#endif // UTCZONE_H
