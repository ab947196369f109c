#ifndef JQJSONPARSER_H
#define JQJSONPARSER_H

#include "JsonParser.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

/// A text inside the request buffer: decoded and NUL-terminated there;
/// none is a null pointer.
struct JqText {
    const char* text = nullptr;
    int length = 0;

    bool isNone() const { return text == nullptr; }
    QByteArray toByteArray() const { return QByteArray(text, length); }
};

/// The decoder of one client request body into its record: reset at the
/// start of every request and filled while the body is read in place, so
/// the texts point into the caller's buffer and live as long as it does.
/// Members of the wrong JSON type, unknown keys and out-of-range masks are
/// ignored; only unreadable JSON and bad headers throw (JsonException).
class JqJsonParser : public JsonParser
{
public:
    struct EnvPair {
        JqText name;
        JqText value; ///< none when the member's value was not a string
    };

    /// What a key names (the tables of keys in the source).
    enum Target : int;

    void parse(char* text, int length) override;

    // Top level.
    JqText cmd;
    JqText script;
    JqText vars; ///< "vars" as raw JSON text, or "args" decoded
    qint64 jobId = 0;
    qint64 ruleId = 0;
    JqText reason;
    JqText queueName;
    qint64 queueId = 0;
    qint64 firstJobTimestamp = 0;

    // "options".
    JqText name;
    qint64 appId = -1;
    int priority = 1;
    qint64 predecessor = 0;
    bool persistent = false;
    qint64 jobTimeout = 0;
    qint64 scheduleTime = 0;
    const char* schedule = nullptr;
    const char* interval = nullptr;
    int scheduleLength = 0; ///< of whichever of the two came last
    JqText httpHeaders; ///< "Name: value" lines joined and ended by CR LF
    int validateSsl = -1;
    QList<EnvPair> env;
    JqText nodeName;
    JqText executable;
    JqText workingDir;

    // "query".
    JqText queryQueueName;
    JqText queryQueueIds;
    QList<qint64> queryAppIds;
    JqText queryName;
    JqText queryScript;
    int queryType = 31;
    int queryPriority = 15;
    int queryStatus = 131071;
    int queryRuleId = -1;
    JqText scheduledBefore;
    JqText scheduledAfter;
    JqText executedBefore;
    JqText executedAfter;
    JqText freeText;
    int sortBy = 0;
    int sortDirection = 0;
    int start = 0;
    int count = 100;

    void onKey(const char* text, int length) override;
    void onString(const char* text, int length) override;
    void onLong(qint64 value) override;
    void onDouble(double value) override;
    void onTrue() override;
    void onFalse() override;
    void onNull() override;
    void onArrayStart() override;
    void onArrayEnd() override;
    void onObjectStart() override;
    void onObjectEnd() override;

private:
    enum class Context { Top, Options, Query, Env, Headers };

    void reset();
    void otherValue();
    void addHeaderName(const char* text, int length);
    void addHeaderValue(const char* text, int length);

    Context _context = Context::Top;
    int _target = 0;
    char* _headerStart = nullptr;
    char* _headerEnd = nullptr;
};

#endif // JQJSONPARSER_H
