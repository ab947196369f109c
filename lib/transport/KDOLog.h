#ifndef KDOLOG_H
#define KDOLOG_H

#include "KDebug.h"

/// The log stream of the socket transport: standard output until the hosting
/// component registers its transport log and stores the id here.
extern KDebug::StreamId KDO;

/// The file name part of a source path.
inline const char* kdoSourceName(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/')
            name = p + 1;
    return name;
}

/// The location items that start the transport's located log lines:
/// "[", file, ":", line, "(", function, ")", "]", each its own item.
#define KDO_LOCATION "[" << kdoSourceName(__FILE__) << ":" << __LINE__ << "(" << __func__ << ")" << "]"

#endif // KDOLOG_H
