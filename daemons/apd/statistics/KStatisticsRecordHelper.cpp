/*
 * Finds the browser and operating system behind a user agent and changes a record's type or
 * sub-type to match. consumeUserAgentBrowser looks in the cache first and calls classify on a
 * miss, which searches both dictionaries through findItem. Compiled expressions are kept across
 * calls and shared by the two dictionaries. Neither store has a lock.
 */
#include "KStatisticsRecordHelper.h"

#include "APDStatsLog.h"
#include "KPattern.h"
#include "KStatisticsRecord.h"

namespace {

const int kCacheEntries = 100;
const QString kOther = QStringLiteral("Other");

/// The first item whose expression is found in the user agent, else the last
/// item named "Other"; null when there is neither.
template <typename Item>
const Item* findItem(const QString& userAgent, const QList<Item>& items,
                     QHash<QString, QRegularExpression>& expressions)
{
    const Item* result = nullptr;
    for (const Item& item : items) {
        // An item of this name is only a fallback and its expression is not tried. It may stand
        // anywhere in the list, since the search goes on to the items after it.
        if (item.name == kOther) {
            result = &item;
            continue;
        }
        // An invalid expression is stored too, so it is not compiled again, though it is logged
        // whenever the search meets it.
        auto compiled = expressions.find(item.userAgentString);
        if (compiled == expressions.end())
            compiled = expressions.insert(item.userAgentString,
                                          KPattern::regularExpression(item.userAgentString, Qt::CaseInsensitive));
        if (!compiled->isValid()) {
            kDebugError(STATS_LOG) << "Error in matching expression:" << item.userAgentString;
            continue;
        }
        // The first match wins, so the order of the dictionary matters: Chrome's user agent also
        // contains "Safari", and an item for Chrome has to come before one for Safari.
        if (compiled->match(userAgent).hasMatch())
            return &item;
    }
    return result;
}

/// The entry type that timing records of mobile systems are counted under.
qint32 mobileVariant(qint32 type)
{
    // A type without a mobile counterpart comes back unchanged, so the caller need not check
    // first.
    switch (type) {
    case KStatisticsRecord::General_AvgRequestProcessingTime:
        return KStatisticsRecord::General_AvgMobileRequestProcessingTime;
    case KStatisticsRecord::General_AvgDatabaseTime:
        return KStatisticsRecord::General_MobileDatabaseTime;
    case KStatisticsRecord::General_AvgNetworkTime:
        return KStatisticsRecord::General_MobileNetworkTime;
    case KStatisticsRecord::General_AvgLocalTime:
        return KStatisticsRecord::General_MobileLocalTime;
    case KStatisticsRecord::General_RequestsLatency:
        return KStatisticsRecord::General_MobileRequestsLatency;
    case KStatisticsRecord::General_OutputSendTime:
        return KStatisticsRecord::General_MobileOutputSendTime;
    default:
        return type;
    }
}

} // namespace

KStatisticsRecordHelper::KStatisticsRecordHelper()
    : _cache(kCacheEntries)
{
}

KStatisticsRecordHelper::Classification KStatisticsRecordHelper::classify(const QString& userAgent,
                                                                          const QList<BrowsersDictionaryItem>& browsers,
                                                                          const QList<OsDictionaryItem>& oses)
{
    Classification result;
    if (const BrowsersDictionaryItem* browser = findItem(userAgent, browsers, _expressions)) {
        result.hasBrowser = true;
        // Copied, because the pointer leads into the caller's list, while the result may stay in
        // the cache after that list is replaced.
        result.browser = *browser;
    }
    if (const OsDictionaryItem* os = findItem(userAgent, oses, _expressions)) {
        result.hasOs = true;
        result.os = *os;
    }
    return result;
}

void KStatisticsRecordHelper::consumeUserAgentBrowser(KStatisticsRecord& record, const QString& userAgent,
                                                      const QList<BrowsersDictionaryItem>& browsers,
                                                      const QList<OsDictionaryItem>& oses)
{
    // A hit makes the entry the most recently used one.
    const Classification* found = _cache.object(userAgent);
    if (!found) {
        Classification* fresh = new Classification(classify(userAgent, browsers, oses));
        // The cache owns the object from here on. Each entry costs 1, so the limit of 100 counts
        // entries, and the new one fits and stays valid for the rest of this call.
        _cache.insert(userAgent, fresh, 1);
        found = fresh;
    }

    // Without a classification (empty dictionaries and no "Other") the record
    // keeps its sub-type and its entry type.
    switch (record.type) {
    case KStatisticsRecord::General_UserAgentBrowserDistribution:
        if (found->hasBrowser)
            record.subType = found->browser.id;
        break;
    case KStatisticsRecord::General_UserAgentOsDistribution:
        if (found->hasOs)
            record.subType = found->os.id;
        break;
    default:
        // On a mobile system General_AvgDatabaseTime becomes General_MobileDatabaseTime, for
        // example; on others the record is left as it is.
        if (found->hasOs && found->os.mobile)
            record.type = mobileVariant(record.type);
        break;
    }
}
