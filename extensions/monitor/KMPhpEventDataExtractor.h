#ifndef KMPHPEVENTDATAEXTRACTOR_H
#define KMPHPEVENTDATAEXTRACTOR_H

#include "KMIEventDataExtractor.h"
#include "KPrivacyMasking.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

struct _kovo_execute_data;
struct _kval;
typedef struct _kval kval;
class KMEvent;

/// Gathers from the running engine what an event carries besides its
/// measured values (location, backtrace, arguments, request record,
/// super-globals, load) and filters it for privacy first: blacklisted names
/// and values are masked, query strings are masked, long values are cut.
/// One per process, owned by the events reporter.
class KMPhpEventDataExtractor : public KMIEventDataExtractor
{
public:
    enum SuperGlobalBits {
        REPORT_POST_DATA = 0x1,
        REPORT_RAW_POST_DATA = 0x2,
        REPORT_GET_DATA = 0x4,
        REPORT_COOKIE_DATA = 0x8,
        REPORT_ENV_DATA = 0x10,
        REPORT_SERVER_DATA = 0x20,
        REPORT_SESSION_DATA = 0x40,
        REPORT_FILES_DATA = 0x80
    };

    /// The monitor directives the extractor follows (set by the module).
    struct Settings {
        qint64 maxSuperGlobalsStringLen = 100;                 // kovo_monitor.max_super_globals_string_len
        quint32 reportSuperGlobals = 0xAF;                     // kovo_monitor.report_super_globals, "PRGCVF"
        bool aggregateByUrlQuery = false;                      // kovo_monitor.aggregate_by_url_query
    };
    static Settings& settings();

    struct Frame {
        QByteArray filename;
        qint32 line = 0;
        QByteArray className;
        QByteArray objectName;
        QByteArray functionName;
        bool isStatic = false;
    };

    static const char* const BlockedValue;  // "<BLOCKED_VALUE>"
    static const char* const MaskedValue;   // "******"
    static const char* const CutMarker;     // "...cut..."

    KMPhpEventDataExtractor();
    ~KMPhpEventDataExtractor() override;

    void initialize() override;
    void finalize() override;
    void fillFuncParams(KMEventsReport* eventsReport) override;
    void fillRequestData(KMEventsReport* eventsReport) override;
    void fillSuperGlobals(KMEventsReport* eventsReport) override;
    void fillBacktrace(KMEventsReport* eventsReport) override;
    void fillLocation(KMEventsReport* eventsReport) override;
    void fillSuperGlobalsVarExport(KMEventsReport* eventsReport) override;
    void extractCurrentLocationData(Location& location) override;
    void fillJobId(KMEventsReport* eventsReport) override;
    float getLoad() override;

    static void reset();
    static void setCurrentException(kval* exception);
    static void extractPHPBacktraceFromException(KMEvent& event);
    static bool hadException() { return !s_lastExceptionBacktrace.isEmpty(); }
    static const QList<Frame>& getLastExceptionBacktrace() { return s_lastExceptionBacktrace; }
    static void setCurrentRoutingParam(const QByteArray& param, const QByteArray& value);
    static void clearRoutingParams() { s_routingParams.clear(); }
    static void extractComponents(QList<QPair<QByteArray, QByteArray>>& list);

    void extractLocationData(_kovo_execute_data* frame, QByteArray& fileName, QByteArray& className,
                             QByteArray& objectName, QByteArray& functionName, qint32& line, bool& isStatic);
    QByteArray getSuperGlobalVar(const char* name, bool securityFilter, int cutData);
    QByteArray getSuperGlobalVarExport(const char* name, bool securityFilter, int cutData);
    QByteArray getPhpVersion();
    const QByteArray& getUri() const { return _uri; }
    /// The URI as reports show it (its query masked or cut), built on first use.
    const QByteArray& getEncodedUri() const;
    /// How many reported URIs this process built (one per request that needed one).
    static int encodedUriBuilds() { return s_encodedUriBuilds; }
    bool isRawPostDataRelevant();

    // Privacy filter and value forms.
    static QByteArray serializeKVal(kval* value, KMPhpEventDataExtractor* extractor);
    static QByteArray jsonEncode(kval* value);
    bool cutValueLength(kval* data, kval* cutData, bool cutString);
    void performSecurityFilterOnHash(kval* sgHash, kval* blockedValue);
    void performSecurityFilterOnSERVER(const QList<QByteArray>& serverKeys, kval* serverHash);
    void performSecurityFilterOnValue(kval* value);
    bool isMatchesBlacklistPattern(const QString& name) const;
    bool isMatchesBlacklistValuePattern(const QString& value) const;
    void initSecurityBlackList();

private:
    KMPhpEventDataExtractor(const KMPhpEventDataExtractor&) = delete;
    KMPhpEventDataExtractor& operator=(const KMPhpEventDataExtractor&) = delete;

    /// Credentials never leave the process, whatever the privacy settings say.
    void maskCredentials(const char* name, kval* copy);
    QByteArray maskQueryInUri(const QByteArray& uri) const;
    /// The reported URI from what the request started with.
    void buildEncodedUri() const;
    void readTopLevelScript();
    /// A copy of the super-global (never the engine's own array); false when it is absent or empty.
    bool copySuperGlobal(const char* name, kval* copy);
    /// The credential mask and, with key patterns, the privacy filter on a copy.
    void filterCopy(const char* name, bool securityFilter, kval* copy);

    bool _requestDataAlreadyCollected;
    bool _sgDataAlreadyCollected;
    bool _sgDataAlreadyCollectedVarExp;
    QByteArray _uri;
    /// Built when an event or report first needs it, from the URI, privacy
    /// and aggregation settings of the request's start: most requests raise none.
    mutable QByteArray _encodedUri;
    mutable bool _encodedUriPending = false;
    bool _maskUriQuery = false;
    bool _cutUriQuery = false;
    QByteArray _topLevelScript;
    /// The script path is the request's own translated path, read when an
    /// event first needs it: most requests raise none.
    bool _topLevelScriptPending = false;
    KPrivacyMasking _privacy;
    QList<QRegularExpression> _blacklistPatterns;
    QList<QRegularExpression> _blacklistValuesPatterns;

    static QList<QPair<QByteArray, QByteArray>> s_routingParams;
    static QList<Frame> s_lastExceptionBacktrace;
    static int s_encodedUriBuilds;
};

#endif // KMPHPEVENTDATAEXTRACTOR_H
