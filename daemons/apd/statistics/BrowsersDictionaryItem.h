#ifndef BROWSERSDICTIONARYITEM_H
#define BROWSERSDICTIONARYITEM_H

#include <QtCore/QString>

/// One row of "stats_browsers_dictionary". An item named "Other" is its
/// dictionary's fallback and its expression is never evaluated.
struct BrowsersDictionaryItem
{
    qint32 id = -1;
    QString name;
    QString version;
    /// A regular expression that recognises this browser in a user agent.
    QString userAgentString;
};

#endif // BROWSERSDICTIONARYITEM_H
