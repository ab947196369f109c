#ifndef OSDICTIONARYITEM_H
#define OSDICTIONARYITEM_H

#include <QtCore/QString>

/// One row of "stats_os_dictionary"; "Other" is the fallback as for browsers.
struct OsDictionaryItem
{
    qint32 id = -1;
    QString name;
    QString version;
    QString userAgentString;
    /// An operating system of mobile devices.
    bool mobile = false;
};

#endif // OSDICTIONARYITEM_H
