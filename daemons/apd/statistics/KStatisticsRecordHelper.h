#ifndef KSTATISTICSRECORDHELPER_H
#define KSTATISTICSRECORDHELPER_H

#include "BrowsersDictionaryItem.h"
#include "OsDictionaryItem.h"

#include <QtCore/QCache>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>

class KStatisticsRecord;

/// Classifies the user agent of a statistics record into browser and
/// operating system, with a cache of the last 100 distinct user agents.
/// Belongs to one thread (the statistics file reader's).
class KStatisticsRecordHelper
{
public:
    KStatisticsRecordHelper();

    /// Gives the browser and OS distributions their dictionary id as sub-type
    /// and moves timing records of mobile systems to their mobile types. Reads
    /// and changes only the record's type and sub-type; never throws.
    void consumeUserAgentBrowser(KStatisticsRecord& record, const QString& userAgent,
                                 const QList<BrowsersDictionaryItem>& browsers, const QList<OsDictionaryItem>& oses);

private:
    /// Each side is unset when its dictionary has neither a match nor "Other".
    struct Classification
    {
        bool hasBrowser = false;
        BrowsersDictionaryItem browser;
        bool hasOs = false;
        OsDictionaryItem os;
    };

    Classification classify(const QString& userAgent, const QList<BrowsersDictionaryItem>& browsers,
                            const QList<OsDictionaryItem>& oses);

    QCache<QString, Classification> _cache;
    /// The dictionaries' expressions, each compiled once, by their text.
    QHash<QString, QRegularExpression> _expressions;
};

#endif // KSTATISTICSRECORDHELPER_H
