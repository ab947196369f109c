#include "KHTMLCache.h"

#include "KCacheCleaner.h"
#include "KDiskStorage.h"
#include "KException.h"
#include "KMD5.h"
#include "KPHPEvaluatorsManager.h"
#include "KPHPGlobalsEvaluator.h"
#include "PageCacheCompression.h"
#include "ParserErrorHandler.h"
#include "kovo_runtime.h"

#include <QtCore/QLocale>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <limits>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

KHTMLCache* KHTMLCache::_instance = nullptr;
KDiskStorage* KHTMLCache::_cache = nullptr;
pid_t KHTMLCache::cacheCleanerPid = 0;
pid_t KHTMLCache::apacheParentPid = 0;

namespace {

KDebug::StreamId logStream()
{
    return pageCacheLogStream();
}

QString xmlText(const XMLCh* text)
{
    char* local = xercesc::XMLString::transcode(text);
    const QString out = QString::fromLocal8Bit(local ? local : "");
    xercesc::XMLString::release(&local);
    return out;
}

// Owns a transcoded Xerces string for one call.
class XStr
{
public:
    explicit XStr(const QString& text) : _text(xercesc::XMLString::transcode(text.toLocal8Bit().constData())) {}
    ~XStr() { xercesc::XMLString::release(&_text); }
    const XMLCh* get() const { return _text; }

private:
    XMLCh* _text;
};

} // namespace

KHTMLCache::KHTMLCache() : _rulesHash(nullptr), _responseRulesHash(nullptr), _cacheCleaner(nullptr)
{
    _rulesMatchCache.setMaxCost(100);
}

KHTMLCache::~KHTMLCache()
{
    delete _cacheCleaner;
}

KHTMLCache* KHTMLCache::instance()
{
    if (!_instance)
        _instance = new KHTMLCache();
    return _instance;
}

void KHTMLCache::free()
{
    delete _instance;
    _instance = nullptr;
}

bool KHTMLCache::init(const char* savePath, unsigned dirDepth, const char* dependencies_file, int cleaner_freq,
                      bool multiProcessCleaner, int maxCachedRules, bool startCleaner)
{
    registerPHPEvaluators();
    _rulesMatchCache.clear();
    _urlPatterns.clear();
    const QString rulesFile = QString::fromLocal8Bit(dependencies_file ? dependencies_file : "");
    try {
        // A rebuilt object gets a storage engine of its own; the old one goes
        // here rather than being left behind at every rules reload.
        delete _cache;
        _cache = nullptr;
        _cache = new KDiskStorage(KDiskStorage::KDiskStorageInit(long(dirDepth), QByteArray(savePath ? savePath : ""), 1,
                                                                 QByteArrayLiteral("HTML-Cache"), false));
        QFile file(rulesFile);
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (file.open(QIODevice::ReadOnly | QIODevice::Text))
                break;
            QThread::msleep(500);
        }
        if (!file.isOpen()) {
            _lastError = QStringLiteral("Can't open dependencies file %1 %2").arg(rulesFile, file.errorString());
            return false;
        }
        if (!validateSchema(dependencies_file))
            return false;
        _conditionParser.setDevice(&file);
        _conditionParser.parse();
        _rulesHash = &_conditionParser.getCacheRules();
        _responseRulesHash = &_conditionParser.getResponseRules();
        _rulesList = _rulesHash->values();
        std::sort(_rulesList.begin(), _rulesList.end(), rulesSorterFunc);
        KLOG(logStream(), KDebug::KDBG1) << "New rules list:";
        for (const KCacheRule& rule : _rulesList)
            KLOG(logStream(), KDebug::KDBG1) << "        " + rule.getName();
        _cachingBlacklist = _conditionParser.getCachingBlacklist();
        _conditionParser.setDevice(nullptr);
        file.close();
        // Below 1 there would be no room for the copy a lookup hands out.
        _rulesMatchCache.setMaxCost(std::max(1, maxCachedRules));
    } catch (const KException& e) {
        _lastError = QString::fromUtf8(e.what());
        return false;
    }
    if (startCleaner) {
        const QDir rulesDir = QFileInfo(rulesFile).absoluteDir();
        const QString installDir = QFileInfo(rulesDir.absolutePath()).absolutePath();
        startCacheCleaner(cleaner_freq, multiProcessCleaner, installDir);
    }
    return true;
}

bool KHTMLCache::validateSchema(const char* dependencies_file)
{
    using namespace xercesc;
    try {
        XMLPlatformUtils::Initialize();
    } catch (const XMLException& e) {
        _lastError = QStringLiteral("Error during xerces initialization: ") + xmlText(e.getMessage());
        return false;
    }
    const QString rulesFile = QString::fromLocal8Bit(dependencies_file ? dependencies_file : "");
    std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
    reader->setFeature(XMLUni::fgXercesSchema, true);
    reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
    reader->setFeature(XMLUni::fgXercesLoadExternalDTD, true);
    reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
    reader->setFeature(XMLUni::fgXercesSchemaFullChecking, true);
    reader->setFeature(XMLUni::fgXercesValidateAnnotations, true);
    const QString schema = QFileInfo(rulesFile).absoluteDir().absolutePath() + "/pagecache_rules_schema.xsd";
    if (!QFileInfo::exists(schema)) {
        _lastError = QStringLiteral("Dependencies file error: Unable to find the schema file at ") + schema;
        return false;
    }
    const XStr schemaText(schema);
    reader->setProperty(XMLUni::fgXercesSchemaExternalNoNameSpaceSchemaLocation,
                        const_cast<XMLCh*>(schemaText.get()));
    ParserErrorHandler handler;
    reader->setErrorHandler(&handler);
    KLOG(logStream(), KDebug::KDBG3) << "Validating dependencies file" << rulesFile << "with schema file at" << schema;
    try {
        const XStr fileText(rulesFile);
        reader->parse(fileText.get());
        KLOG(logStream(), KDebug::KDBG3) << "XML validation OK";
        return true;
    } catch (const SAXParseException& e) {
        _lastError = QStringLiteral("Dependencies file validation error on line %1 column %2 during Kovo Page Cache "
                                    "startup. ")
                         .arg(e.getLineNumber())
                         .arg(e.getColumnNumber())
                     + xmlText(e.getMessage());
    } catch (const XMLException& e) {
        _lastError = QStringLiteral("Dependencies file error: ") + xmlText(e.getMessage());
    } catch (...) {
        _lastError = QStringLiteral("Dependencies file unexpected exception");
    }
    return false;
}

bool KHTMLCache::rulesSorterFunc(const KCacheRule& r1, const KCacheRule& r2)
{
    if (r1.getAppId() != r2.getAppId())
        return r1.getAppId() > r2.getAppId();
    return r1.getPriority() > r2.getPriority();
}

QByteArray KHTMLCache::ruleNamespace(const KCacheRule& rule)
{
    // Each matched request asks for its rule's: the last one is kept.
    static QByteArray lastUrl;
    static QByteArray lastNamespace;
    const QByteArray url = rule.getUrl().toString();
    if (lastNamespace.isEmpty() || url != lastUrl) {
        lastNamespace = KMD5::hash(url);
        lastUrl = url;
    }
    return lastNamespace;
}

KCacheRule* KHTMLCache::cacheRule(const QByteArray& key, const KCacheRule& rule)
{
    KCacheRule* copy = new KCacheRule(rule);
    _rulesMatchCache.insert(key, copy, 1);
    return copy;
}

KCacheRule* KHTMLCache::cacheNoCache(const QByteArray& key)
{
    KCacheRule* marker = new KCacheRule();
    marker->setValid(true);
    marker->setExplicitNoCache(true);
    _rulesMatchCache.insert(key, marker, 1);
    return nullptr;
}

KCacheRule* KHTMLCache::getOrderedMatchingRuleForUrl(const QByteArray& key)
{
    if (KCacheRule* cached = _rulesMatchCache.object(key)) {
        KLOG(logStream(), KDebug::KDBG3) << "rule from rules cache found for:" << key;
        return cached->explicitNoCache() ? nullptr : cached;
    }
    if (_cachingBlacklist.contains(key)) {
        KLOG(logStream(), KDebug::KDBG3) << key << "is in caching blacklist";
        KLOG(logStream(), KDebug::KDBG3) << "explicit don't cache rule set for:" << key;
        return cacheNoCache(key);
    }
    // The request's side of every comparison is the same for each rule.
    const QUrl request(QString::fromUtf8(key), QUrl::TolerantMode);
    const QString rHost = request.host(QUrl::FullyDecoded);
    const QString normalizedRPath = request.path(QUrl::FullyDecoded).mid(1);
    const int requestPort = request.port(80);
    const int schemeEnd = key.indexOf("://");
    const int urlHostStart = schemeEnd < 0 ? 0 : schemeEnd + 3;
    const int urlPathStart = key.indexOf('/', urlHostStart);
    const QString urlHost =
        QString::fromUtf8(urlPathStart < 0 ? key.mid(urlHostStart) : key.mid(urlHostStart, urlPathStart - urlHostStart));
    const QString urlPath = urlPathStart < 0 ? QString() : QString::fromUtf8(key.mid(urlPathStart + 1));
    const QList<KCacheRule> rules = _rulesList;
    for (const KCacheRule& ruleToCheck : rules) {
        KLOG(logStream(), KDebug::KDBG3) << "KHTMLCache::getOrderedMatchingRuleForUrl checking url" << key << "against rule"
                                         << ruleToCheck.getName() << "(" << ruleToCheck.getUrl().toString() << ")";
        if (!ruleToCheck.enable()) {
            KLOG(logStream(), KDebug::KDBG3) << "rule disable";
            continue;
        }
        const QString ruleHostText = QString::fromUtf8(ruleToCheck.getUrl().getHost());
        const QStringList splittedHost = ruleHostText.split(QLatin1Char(':'));
        const QString ruleHost = splittedHost.value(0);
        const int rulePort = splittedHost.size() > 1 ? splittedHost.at(1).toInt() : 0;
        const QString rulePath = QString::fromUtf8(ruleToCheck.getUrl().getPath());

        const bool exact = normalizedRPath == rulePath && ruleHost == rHost
                           && (rulePort == 0 || rulePort == requestPort);
        const bool defaultServer = !exact && ruleHostText.contains(QLatin1String("<default-server>"))
                                   && rulePath == normalizedRPath;
        if (exact || defaultServer) {
            KLOG(logStream(), KDebug::KDBG3) << "Exact match rule found for:" << key;
            return cacheRule(key, ruleToCheck);
        }
        if (ruleToCheck.getRegexp().pattern().isEmpty())
            continue;

        QByteArray hostPattern = ruleToCheck.getUrl().getHost();
        if (hostPattern.contains("<default-server>")) {
            KLOG(logStream(), KDebug::KDBG3) << "Host is default-server. Will discard host in comparison";
            hostPattern = ".*";
        }
        // The host must match from its first character, the path as a whole.
        const bool insensitive = ruleToCheck.caseInsensitive();
        const QRegularExpression& urlHostRegex = urlPattern(QString::fromUtf8(hostPattern), insensitive);
        const QRegularExpression& urlPathRegex = urlPattern(
            QRegularExpression::anchoredPattern(QString::fromUtf8(ruleToCheck.getUrl().getPath())), insensitive);
        if (urlHostRegex.match(urlHost, 0, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption)
                .hasMatch()
            && urlPathRegex.match(urlPath).hasMatch()) {
            KLOG(logStream(), KDebug::KDBG3) << "Pattern match rule" << ruleToCheck.getName() << "with pattern"
                                             << ruleToCheck.getRegexp().pattern() << "found for:" << key;
            return cacheRule(key, ruleToCheck);
        }
    }
    KLOG(logStream(), KDebug::KDBG3) << "Explicit \"don't cache\" rule set for:" << key;
    return cacheNoCache(key);
}

const QRegularExpression& KHTMLCache::urlPattern(const QString& pattern, bool caseInsensitive)
{
    const QString key = (caseInsensitive ? QLatin1Char('i') : QLatin1Char('s')) + pattern;
    auto found = _urlPatterns.find(key);
    if (found == _urlPatterns.end())
        found = _urlPatterns.insert(key, QRegularExpression(pattern, caseInsensitive
                                                                      ? QRegularExpression::CaseInsensitiveOption
                                                                      : QRegularExpression::NoPatternOption));
    return found.value();
}

bool KHTMLCache::storeEntry(const QByteArray& rule_ns, const QByteArray& key, const QByteArray& requestUrl,
                            const char* output, unsigned output_len, quint32 status_code, std::list<QByteArray> headers,
                            unsigned ttl, bool compress, bool outputIsCompressed)
{
    if (!_cache)
        return false;
    bool cleared = false;
    QByteArray plainBody = QByteArray(output, int(output_len));
    // The zlib this is built with (1.2 and later) writes gzip streams.
    if (outputIsCompressed || compress) {
        std::list<QByteArray> headersForCompressed = headers;
        QByteArray compressed;
        if (!outputIsCompressed) {
            KLOG(logStream(), KDebug::KDBG3) << "Output size before compression:" << output_len;
            compressed = gzCompress(output, output_len);
            KLOG(logStream(), KDebug::KDBG3) << "Output size after compression:" << compressed.size();
            KLOG(logStream(), KDebug::KDBG3) << "Adding compression headers for compressed copy";
            headersForCompressed.push_back(QByteArrayLiteral("Content-Encoding: gzip"));
            headersForCompressed.push_back(QByteArrayLiteral("Vary: Accept-Encoding"));
        } else {
            KLOG(logStream(), KDebug::KDBG3) << "Storing output with size" << output_len << "that is already compressed";
            compressed = plainBody;
        }
        PageCacheStoredItem compressedEntry;
        compressedEntry.setFormatVersion(PAGECACHE_FILE_FORMAT_VERSION);
        compressedEntry.setUrl(requestUrl);
        compressedEntry.setStatusCode(status_code);
        compressedEntry.setResponseHeaders(headersForCompressed);
        compressedEntry.setBody(compressed);
        QByteArray data;
        compressedEntry.toByteArray(&data);
        const QByteArray compressedKey = key + ".z";
        if (!_cache->insert(rule_ns, compressedKey, data, cleared, long(ttl), false)) {
            KLOG(logStream(), KDebug::KERROR) << "failed to store compressed output for" << compressedKey
                                              << _cache->getLastError();
            return false;
        }
        if (outputIsCompressed) {
            KLOG(logStream(), KDebug::KDBG3) << "Decompressing output for clear format";
            plainBody = gzDecompress(output, output_len);
            if (plainBody.isEmpty())
                return true;
            headers.remove(QByteArrayLiteral("Content-Encoding: gzip"));
            headers.remove(QByteArrayLiteral("Vary: Accept-Encoding"));
        }
    }
    PageCacheStoredItem entry;
    entry.setFormatVersion(PAGECACHE_FILE_FORMAT_VERSION);
    entry.setUrl(requestUrl);
    entry.setStatusCode(status_code);
    entry.setResponseHeaders(headers);
    entry.setBody(plainBody);
    QByteArray data;
    entry.toByteArray(&data);
    const bool ok = _cache->insert(rule_ns, key, data, cleared, long(ttl), false);
    if (!ok)
        KLOG(logStream(), KDebug::KERROR) << "failed to store output for" << key << _cache->getLastError();
    return ok;
}

void KHTMLCache::fetch(const QByteArray& rule_ns, const QByteArray& key, PageCacheStoredItem* entry)
{
    if (!_cache || !entry)
        return;
    size_t size = 0;
    char* bytes = _cache->value(rule_ns, key, &size);
    if (!bytes)
        return;
    // The disk store's copy comes from malloc: the item keeps it, and a page
    // served from it is written out without a copy of its body.
    *entry = PageCacheStoredItem::fromData(bytes, size);
}

void KHTMLCache::fetchEntry(const QByteArray& rule_ns, const QByteArray& key, PageCacheStoredItem* entry)
{
    fetch(rule_ns, key, entry);
}

void KHTMLCache::fetchCompressedEntry(const QByteArray& rule_ns, const QByteArray& key, PageCacheStoredItem* entry)
{
    fetch(rule_ns, key + ".z", entry);
}

unsigned KHTMLCache::lastModifiedTime(const QByteArray& rule_ns, const QByteArray& key)
{
    if (!_cache)
        return 0;
    const long stamp = _cache->getLastModified(rule_ns, key);
    return stamp < 0 ? 0 : unsigned(stamp);
}

bool KHTMLCache::contains(const QByteArray& rule_ns, const QByteArray& key, bool considerExpiration)
{
    return _cache && _cache->contains(rule_ns, key, considerExpiration);
}

bool KHTMLCache::clearSpecificKey(const QByteArray& rule_ns, const QByteArray& key)
{
    return _cache && _cache->remove(rule_ns, key);
}

bool KHTMLCache::clear(const QByteArray& rule_ns)
{
    if (!_cache)
        return false;
    const bool ok = _cache->clear(rule_ns);
    if (!ok) {
        _lastError = QString::fromUtf8(_cache->getLastError());
        KLOG(logStream(), KDebug::KERROR) << "Cannot clear namespace" << rule_ns << "." << _lastError;
    }
    return ok;
}

bool KHTMLCache::clearRuleNamespace(const KCacheRule* rule)
{
    if (!rule)
        return true;
    const bool ok = _cache && _cache->clear(ruleNamespace(*rule));
    if (ok)
        KLOG(logStream(), KDebug::KDBG1) << "Remove cached contents for rule" << rule->getName();
    else
        KLOG(logStream(), KDebug::KERROR) << "Failed to remove cached contents for rule" << rule->getName();
    return ok;
}

bool KHTMLCache::clearByRuleId(size_t ruleId)
{
    for (const KCacheRule& rule : _rulesList)
        if (rule.getId() == ruleId)
            return clearRuleNamespace(&rule);
    return true;
}

bool KHTMLCache::clearByRuleName(const char* ruleName)
{
    const QByteArray name(ruleName ? ruleName : "");
    for (const KCacheRule& rule : _rulesList)
        if (rule.getName().toLocal8Bit() == name)
            return clearRuleNamespace(&rule);
    return true;
}

bool KHTMLCache::clear(const QByteArray& ruleName, const QByteArray& uri)
{
    const QByteArray key = KMD5::hash("_SERVER[REQUEST_URI]" + uri);
    for (const KCacheRule& rule : _rulesList) {
        if (rule.getName().toLocal8Bit() != ruleName)
            continue;
        const QByteArray ns = ruleNamespace(rule);
        if (contains(ns, key, false) && !clearSpecificKey(ns, key)) {
            KLOG(logStream(), KDebug::KERROR) << "Failed to remove cached contents for uri" << uri << "in rule"
                                              << ruleName;
            return false;
        }
    }
    return true;
}

bool KHTMLCache::responseCodeShouldCache(int responseCode, int appId)
{
    KLOG(logStream(), KDebug::KDBG1) << "Checking if the request with response code" << responseCode
                                     << "should be cached. App id" << appId;
    const PageCacheResponseRule rule = _responseRulesHash ? _responseRulesHash->value(appId) : PageCacheResponseRule();
    if (!rule.hasResponseCodePatterns()) {
        if (responseCode == 200) {
            KLOG(logStream(), KDebug::KDBG1) << "Rule not found - considering status" << 200 << "as OK";
            return true;
        }
        KLOG(logStream(), KDebug::KDBG1) << "Rule not found - considering status" << responseCode << "as rejection";
        return false;
    }
    const bool ok = rule.responseCodeShouldCache(responseCode);
    KLOG(logStream(), KDebug::KDBG1) << (ok ? "Accepted for cache - by response code rule"
                                            : "Rejected for cache - by response code rule");
    return ok;
}

bool KHTMLCache::responseHeadersShouldCache(const std::list<QByteArray>& headersWithValue, int appId)
{
    const PageCacheResponseRule rule = _responseRulesHash ? _responseRulesHash->value(appId) : PageCacheResponseRule();
    if (!rule.hasResponseCodePatterns())
        return true;
    const QList<QByteArray> headers(headersWithValue.begin(), headersWithValue.end());
    if (!rule.responseHeadersShouldCache(headers, logStream())) {
        KLOG(logStream(), KDebug::KDBG1) << "Cache REJECTED by app response headers rules";
        return false;
    }
    if (!rule.getInheritGlobals() || !_responseRulesHash || !_responseRulesHash->contains(-1))
        return true;
    const PageCacheResponseRule global = _responseRulesHash->value(-1);
    if (!global.hasResponseCodePatterns())
        return true;
    if (!global.responseHeadersShouldCache(headers, logStream())) {
        KLOG(logStream(), KDebug::KDBG1) << "Cache REJECTED by global response headers rules";
        return false;
    }
    return true;
}

namespace {

// A reader of an HTTP date's fields from the text's start on. The fields
// are read by hand: the toolkit's parser of a date format makes local times
// of its partial readings, and each has the C library look at the zone.
class DateText
{
public:
    explicit DateText(const char* text) : _at(text) {}

    bool atEnd() const { return *_at == '\0'; }

    bool literal(const char* text)
    {
        const size_t size = std::strlen(text);
        if (std::strncmp(_at, text, size) != 0)
            return false;
        _at += size;
        return true;
    }

    // A number of `least` to `most` digits.
    bool number(int least, int most, int* value)
    {
        int digits = 0;
        *value = 0;
        for (; digits < most && *_at >= '0' && *_at <= '9'; ++digits, ++_at)
            *value = *value * 10 + (*_at - '0');
        return digits >= least && !(*_at >= '0' && *_at <= '9');
    }

    // A whole word of letters that is one of `names` (any case): its index.
    template <size_t N>
    bool name(const char* const (&names)[N], int* index)
    {
        size_t size = 0;
        while ((_at[size] >= 'A' && _at[size] <= 'Z') || (_at[size] >= 'a' && _at[size] <= 'z'))
            ++size;
        for (size_t i = 0; i < N; ++i) {
            if (std::strlen(names[i]) == size && qstrnicmp(_at, names[i], uint(size)) == 0) {
                _at += size;
                *index = int(i);
                return true;
            }
        }
        return false;
    }

    // hh:mm:ss
    bool timeOfDay(QTime* time)
    {
        int h, m, s;
        if (!number(2, 2, &h) || !literal(":") || !number(2, 2, &m) || !literal(":") || !number(2, 2, &s))
            return false;
        *time = QTime(h, m, s);
        return time->isValid();
    }

private:
    const char* _at;
};

const char* const ShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const LongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 1123: short day names, spaces, four
// digits of the year) or "Sunday, 06-Nov-94 08:49:37 GMT" (RFC 850: long day
// names, dashes, two digits, of the years 1900 to 1999).
template <size_t N>
bool readGmtDate(const char* text, const char* const (&days)[N], const char* separator, QDate* date, QTime* time)
{
    const int yearDigits = *separator == '-' ? 2 : 4;
    DateText in(text);
    int weekday, day, month, year;
    if (!in.name(days, &weekday) || !in.literal(", ") || !in.number(1, 2, &day) || !in.literal(separator)
        || !in.name(Months, &month) || !in.literal(separator) || !in.number(yearDigits, yearDigits, &year)
        || !in.literal(" ") || !in.timeOfDay(time) || !in.literal(" GMT") || !in.atEnd())
        return false;
    *date = QDate(yearDigits == 2 ? 1900 + year : year, month + 1, day);
    return true;
}

// "Sun Nov  6 08:49:37 1994", a day below 10 after one space or two
bool readAsctime(const char* text, QDate* date, QTime* time)
{
    DateText in(text);
    int weekday, day, month, year;
    if (!in.name(ShortDays, &weekday) || !in.literal(" ") || !in.name(Months, &month) || !in.literal(" "))
        return false;
    const bool padded = in.literal(" ");
    if (!in.number(1, padded ? 1 : 2, &day) || !in.literal(" ") || !in.timeOfDay(time) || !in.literal(" ")
        || !in.number(4, 4, &year) || !in.atEnd())
        return false;
    *date = QDate(year, month + 1, day);
    return true;
}

} // namespace

QDateTime KHTMLCache::resolveTimeFromHeader(const char* header)
{
    // An HTTP date is UTC; read as local time, a date in the hour the local
    // clock skips would not exist. The day's name is not checked against
    // the date.
    const char* text = header ? header : "";
    QDate date;
    QTime time;
    if (!readGmtDate(text, ShortDays, " ", &date, &time) && !readGmtDate(text, LongDays, "-", &date, &time)
        && !readAsctime(text, &date, &time))
        return QDateTime();
    return date.isValid() ? QDateTime(date, time, Qt::UTC) : QDateTime();
}

namespace {

// Every zone's offset from UTC is now a whole number of quarter hours, from
// 12 hours west to 14 hours east.
const qint64 QuarterHourMs = 15 * 60 * 1000;
const qint64 WestmostOffsetMs = -12 * 3600 * 1000LL;
const qint64 EastmostOffsetMs = 14 * 3600 * 1000LL;

// The zone offset that puts the wall-clock time `wall` (milliseconds, read
// as if UTC) within [from, to) milliseconds of `anchor`, a time known in
// UTC; none when no offset of the zones does. The window is shorter than a
// quarter hour, so at most one offset fits.
bool offsetFromAnchor(qint64 wall, qint64 anchor, qint64 from, qint64 to, qint64* offset)
{
    const qint64 distance = wall - anchor - from;
    qint64 quarters = distance / QuarterHourMs;
    if (distance % QuarterHourMs < 0)
        --quarters;
    const qint64 fitting = quarters * QuarterHourMs;
    if (distance - fitting >= to - from || fitting < WestmostOffsetMs || fitting > EastmostOffsetMs)
        return false;
    *offset = fitting;
    return true;
}

// This process's offsets from UTC, the zone read once for all of them: each
// conversion to local time through the toolkit has the C library look at
// the zone file again when TZ is unset, and a request needs several.
class LocalZone
{
public:
    qint64 offsetMsAt(qint64 instant)
    {
        if (!_read) {
            ::tzset();
            _read = true;
        }
        const time_t secs = time_t(instant >= 0 ? instant / 1000 : -((999 - instant) / 1000));
        struct tm local;
        return ::localtime_r(&secs, &local) ? qint64(local.tm_gmtoff) * 1000 : 0;
    }

private:
    bool _read = false;
};

} // namespace

qint64 KHTMLCache::creationTimeOf(const PageCacheStoredItem& copy, qint64 expiryLessLifetime)
{
    QDate day;
    QTime clock;
    Qt::TimeSpec spec;
    copy.getCreationWallTime(&day, &clock, &spec);
    // A copy's bytes may hold any date: only those of four-digit years are
    // times a copy was made (and reckon in milliseconds without overflow).
    if (!day.isValid() || day.year() < 1000 || day.year() > 9999 || !clock.isValid())
        return expiryLessLifetime;
    if (spec != Qt::LocalTime)
        return copy.getCreationTime().toSecsSinceEpoch();
    const qint64 wall = QDateTime(day, clock, Qt::UTC).toMSecsSinceEpoch();
    // Three readings of the zone. The Last-Modified line the cache adds when
    // it stores the page is UTC, taken just before the creation time; but a
    // script's own line, which the cache keeps instead, can fit a zone by
    // chance. The expiry less the lifetime is set from the clock's second
    // just after the creation time, and holds while the lifetime does. This
    // process's zone at the wall-clock time: C + offset(C) = wall, and the
    // zone's offsets at either end of the instants that can show it cover
    // both passes of an hour the clock repeats.
    qint64 byLine = 0;
    bool lineFits = false;
    for (const QByteArray& line : copy.getResponseHeaders()) {
        if (line.size() < 14 || qstrnicmp(line.constData(), "Last-Modified:", 14) != 0)
            continue;
        // Read once while it stays the same: a page's hits and both its
        // copies carry the same line.
        static QByteArray readLine;
        static QDateTime readStamp;
        if (line != readLine) {
            readStamp = resolveTimeFromHeader(line.mid(14).trimmed().constData());
            readLine = line;
        }
        lineFits = readStamp.isValid() && offsetFromAnchor(wall, readStamp.toMSecsSinceEpoch(), -1000, 60000, &byLine);
        if (lineFits)
            break;
    }
    qint64 byExpiry = 0;
    const bool expiryFits = offsetFromAnchor(wall, expiryLessLifetime * 1000, -5000, 2000, &byExpiry);
    // The line and the expiry agree: the usual case, which needs no look at
    // the zone.
    if (lineFits && expiryFits && byLine == byExpiry)
        return (wall - byLine) / 1000;
    LocalZone zone;
    const qint64 locals[] = {zone.offsetMsAt(wall - EastmostOffsetMs), zone.offsetMsAt(wall - WestmostOffsetMs)};
    auto isLocal = [wall, &locals, &zone](qint64 offset) {
        for (const qint64 local : locals)
            if (local == offset && zone.offsetMsAt(wall - local) == local)
                return true;
        return false;
    };
    // Two readings that agree place the time; when the line and the expiry
    // each agree with the zone, on the two passes of an hour the clock
    // repeats, neither does.
    const bool lineIsLocal = lineFits && isLocal(byLine);
    const bool expiryIsLocal = expiryFits && isLocal(byExpiry);
    if (lineIsLocal && !expiryIsLocal)
        return (wall - byLine) / 1000;
    if (expiryIsLocal && !lineIsLocal)
        return (wall - byExpiry) / 1000;
    // They disagree: the page was stored in another zone and the lifetime
    // changed, or the line is the script's. Of the times not yet to come the
    // latest is taken: a wrong pick then never has a changed page reported
    // unchanged.
    const qint64 now = QDateTime::currentMSecsSinceEpoch() + 60000;
    qint64 latest = std::numeric_limits<qint64>::min();
    auto consider = [now, &latest](qint64 instant) {
        if (instant <= now && instant > latest)
            latest = instant;
    };
    if (lineFits)
        consider(wall - byLine);
    if (expiryFits)
        consider(wall - byExpiry);
    for (const qint64 local : locals)
        if (isLocal(local))
            consider(wall - local);
    return latest == std::numeric_limits<qint64>::min() ? expiryLessLifetime : latest / 1000;
}

void KHTMLCache::startCacheCleaner(int frequency, bool multiProcessCleaner, const QString& installDir)
{
    if (multiProcessCleaner)
        return;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        KLOG(logStream(), KDebug::KERROR) << "Could not launch the Cache Cleaner" << ::strerror(errno);
        return;
    }
    if (pid > 0) {
        cacheCleanerPid = pid;
        apacheParentPid = parent;
        return;
    }
    g_cacheCleanerExitRequested = 0;
    // The web server's pipes and terminal are not the cleaner's to hold open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (null > STDOUT_FILENO)
            ::close(null);
    }
    struct sigaction action = {};
    action.sa_handler = doExit;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGHUP, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    KLOG(logStream(), KDebug::KDBG1) << "Starting Cache Cleaner at pid" << qint64(::getpid()) << "with frequency of"
                                     << frequency;
    _cacheCleaner = new KCacheCleaner(frequency, _cache, installDir);
    _cacheCleaner->run();
    ::_exit(0);
}

bool KHTMLCache::shutdown()
{
    unregisterPHPEvaluators();
    if (apacheParentPid != 0 && ::getpid() == apacheParentPid && cacheCleanerPid > 0) {
        KLOG(logStream(), KDebug::KDBG3) << "Sending SIGTERM to cache cleaner at pid" << qint64(cacheCleanerPid);
        ::kill(cacheCleanerPid, SIGTERM);
        if (kovo_is_fpm())
            ::waitpid(cacheCleanerPid, nullptr, 0);
        else
            ::waitpid(cacheCleanerPid, nullptr, WNOHANG);
        cacheCleanerPid = 0;
        apacheParentPid = 0;
    }
    delete _cache;
    _cache = nullptr;
    return true;
}

void KHTMLCache::registerPHPEvaluators()
{
    for (int type = 0; type <= 4; ++type)
        KPHPEvaluatorsManager::instance()->registerEvaluator(KPHPGlobal::GlobalType(type),
                                                             KPHPGlobalsEvaluator::create(type));
}

void KHTMLCache::unregisterPHPEvaluators()
{
    KPHPEvaluatorsManager::free();
}
