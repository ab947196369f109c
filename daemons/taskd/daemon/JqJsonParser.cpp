#include "JqJsonParser.h"

#include "JqHelpers.h"
#include "JsonException.h"

#include <cstring>

enum JqJsonParser::Target : int {
    None = 0,
    // Top level.
    Cmd, Script, Vars, Args, JobId, RuleId, Reason, QueueName, QueueId, FirstJobTimestamp, Options, Query,
    // "options".
    Name, AppId, Priority, Predecessor, Persistent, JobTimeout, ScheduleTime, Schedule, Interval, HttpHeaders,
    ValidateSsl, Env, NodeName, Executable, WorkingDir,
    // "query".
    QQueueName, QQueueIds, QAppId, QAppIds, QName, QScript, QType, QPriority, QStatus, QRuleId, QScheduledBefore,
    QScheduledAfter, QExecutedBefore, QExecutedAfter, QFreeText, QSortBy, QSortDirection, QStart, QCount,
    // Inside "env" and "http_headers".
    EnvValue, HeaderValue,
};

namespace
{
struct Key {
    const char* name;
    int target;
};

const Key topKeys[] = {
    {"cmd", JqJsonParser::Cmd}, {"script", JqJsonParser::Script}, {"vars", JqJsonParser::Vars},
    {"args", JqJsonParser::Args}, {"job_id", JqJsonParser::JobId}, {"rule_id", JqJsonParser::RuleId},
    {"reason", JqJsonParser::Reason}, {"queue_name", JqJsonParser::QueueName},
    {"queue_id", JqJsonParser::QueueId}, {"firstJobTimestamp", JqJsonParser::FirstJobTimestamp},
    {"options", JqJsonParser::Options}, {"query", JqJsonParser::Query},
};

const Key optionKeys[] = {
    {"name", JqJsonParser::Name}, {"app_id", JqJsonParser::AppId}, {"reason", JqJsonParser::Reason},
    {"queue_name", JqJsonParser::QueueName}, {"queue_id", JqJsonParser::QueueId},
    {"priority", JqJsonParser::Priority}, {"predecessor", JqJsonParser::Predecessor},
    {"persistent", JqJsonParser::Persistent}, {"job_timeout", JqJsonParser::JobTimeout},
    {"schedule_time", JqJsonParser::ScheduleTime}, {"schedule", JqJsonParser::Schedule},
    {"interval", JqJsonParser::Interval}, {"http_headers", JqJsonParser::HttpHeaders},
    {"validate_ssl", JqJsonParser::ValidateSsl}, {"env", JqJsonParser::Env},
    {"node_name", JqJsonParser::NodeName}, {"executable", JqJsonParser::Executable},
    {"working_dir", JqJsonParser::WorkingDir},
};

const Key queryKeys[] = {
    {"queue_name", JqJsonParser::QQueueName}, {"queue_ids", JqJsonParser::QQueueIds},
    {"app_id", JqJsonParser::QAppId}, {"app_ids", JqJsonParser::QAppIds}, {"name", JqJsonParser::QName},
    {"script", JqJsonParser::QScript}, {"type", JqJsonParser::QType}, {"priority", JqJsonParser::QPriority},
    {"status", JqJsonParser::QStatus}, {"rule_id", JqJsonParser::QRuleId},
    {"scheduled_before", JqJsonParser::QScheduledBefore}, {"scheduled_after", JqJsonParser::QScheduledAfter},
    {"executed_before", JqJsonParser::QExecutedBefore}, {"executed_after", JqJsonParser::QExecutedAfter},
    {"freeText", JqJsonParser::QFreeText}, {"sort_by", JqJsonParser::QSortBy},
    {"sort_direction", JqJsonParser::QSortDirection}, {"start", JqJsonParser::QStart},
    {"count", JqJsonParser::QCount},
};

template <size_t N>
int lookUp(const Key (&keys)[N], const char* text, int length)
{
    for (const Key& key : keys)
        if (static_cast<int>(std::strlen(key.name)) == length && std::memcmp(key.name, text, length) == 0)
            return key.target;
    return JqJsonParser::None;
}

[[noreturn]] void badHeaders()
{
    throw JsonException(QStringLiteral("Bad http_headers"));
}

bool hasAny(const char* text, int length, const char* bytes)
{
    for (int i = 0; i < length; ++i)
        if (std::memchr(bytes, text[i], std::strlen(bytes) + 1)) // the NUL counts too
            return true;
    return false;
}
} // namespace

void JqJsonParser::reset()
{
    cmd = script = vars = reason = queueName = JqText();
    jobId = ruleId = queueId = firstJobTimestamp = 0;
    name = JqText();
    appId = -1;
    priority = 1;
    predecessor = 0;
    persistent = false;
    jobTimeout = scheduleTime = 0;
    schedule = interval = nullptr;
    scheduleLength = 0;
    httpHeaders = JqText();
    validateSsl = -1;
    env.clear();
    nodeName = executable = workingDir = JqText();
    queryQueueName = queryQueueIds = queryName = queryScript = JqText();
    queryAppIds.clear();
    queryType = 31;
    queryPriority = 15;
    queryStatus = 131071;
    queryRuleId = -1;
    scheduledBefore = scheduledAfter = executedBefore = executedAfter = freeText = JqText();
    sortBy = sortDirection = start = 0;
    count = 100;
    _context = Context::Top;
    _target = None;
    _headerStart = _headerEnd = nullptr;
}

void JqJsonParser::parse(char* text, int length)
{
    reset();
    JsonParser::parse(text, length);
    if (_headerStart) {
        // The closing quote and braces of the headers object lie after the
        // text: there is room for the final line end and the NUL.
        *_headerEnd++ = '\r';
        *_headerEnd++ = '\n';
        *_headerEnd = '\0';
        httpHeaders.text = _headerStart;
        httpHeaders.length = static_cast<int>(_headerEnd - _headerStart);
    }
}

void JqJsonParser::onKey(const char* text, int length)
{
    _target = None;
    if (depth == 1) {
        _target = lookUp(topKeys, text, length);
        if (_target == Vars)
            rawMode = 1; // whatever it holds arrives as its JSON text
    } else if (depth == 2 && _context == Context::Options) {
        _target = lookUp(optionKeys, text, length);
    } else if (depth == 2 && _context == Context::Query) {
        _target = lookUp(queryKeys, text, length);
    } else if (depth == 3 && _context == Context::Env) {
        env.append(EnvPair{JqText{text, length}, JqText()});
        _target = EnvValue;
    } else if (depth == 3 && _context == Context::Headers) {
        addHeaderName(text, length);
        _target = HeaderValue;
    }
}

void JqJsonParser::addHeaderName(const char* text, int length)
{
    static const char* const reserved[] = {"Host", "Accept", "Connection", "Content-Type", "Content-Length"};
    if (length == 0 || hasAny(text, length, ": \r\n"))
        badHeaders();
    const QByteArray header = QByteArray::fromRawData(text, length);
    for (const char* name : reserved)
        if (header.compare(name, Qt::CaseInsensitive) == 0)
            badHeaders();
    // The text is built where the object lies; it never outgrows its JSON.
    if (!_headerStart) {
        _headerStart = _headerEnd = const_cast<char*>(text);
    } else {
        *_headerEnd++ = '\r';
        *_headerEnd++ = '\n';
    }
    std::memmove(_headerEnd, text, static_cast<size_t>(length));
    _headerEnd += length;
}

void JqJsonParser::addHeaderValue(const char* text, int length)
{
    if (hasAny(text, length, "\r\n"))
        badHeaders();
    *_headerEnd++ = ':';
    *_headerEnd++ = ' ';
    std::memmove(_headerEnd, text, static_cast<size_t>(length));
    _headerEnd += length;
}

void JqJsonParser::onString(const char* text, int length)
{
    const JqText value{text, length};
    switch (_target) {
    case Cmd: cmd = value; break;
    case Script: script = value; break;
    case Vars: case Args: vars = value; break;
    case Reason: reason = value; break;
    case QueueName: queueName = value; break;
    case Name: name = value; break;
    case ScheduleTime: {
        const QDateTime time = jqParseDate(QString::fromUtf8(text, length));
        scheduleTime = time.isValid() ? time.toSecsSinceEpoch() : 0;
        break;
    }
    case Schedule: schedule = text; scheduleLength = length; break;
    case Interval: interval = text; scheduleLength = length; break;
    case NodeName: nodeName = value; break;
    case Executable: executable = value; break;
    case WorkingDir: workingDir = value; break;
    case QQueueName: queryQueueName = value; break;
    case QQueueIds: queryQueueIds = value; break;
    case QName: queryName = value; break;
    case QScript: queryScript = value; break;
    case QScheduledBefore: scheduledBefore = value; break;
    case QScheduledAfter: scheduledAfter = value; break;
    case QExecutedBefore: executedBefore = value; break;
    case QExecutedAfter: executedAfter = value; break;
    case QFreeText: freeText = value; break;
    case EnvValue: env.last().value = value; break;
    case HeaderValue: addHeaderValue(text, length); break;
    default: break;
    }
    otherValue();
}

void JqJsonParser::onLong(qint64 value)
{
    const auto mask = [value](int& field, int highest) {
        if (value >= 1 && value <= highest)
            field = static_cast<int>(value);
    };
    switch (_target) {
    case JobId: jobId = value < 0 ? 0 : value; break;
    case RuleId: ruleId = value < 0 ? 0 : value; break;
    case QueueId: queueId = value; break;
    case FirstJobTimestamp: firstJobTimestamp = value; break;
    case AppId: appId = value; break;
    case Priority: priority = value >= 0 && value <= 3 ? static_cast<int>(value) : 1; break;
    case Predecessor: predecessor = value < 0 ? 0 : value; break;
    case JobTimeout: jobTimeout = value; break;
    case ScheduleTime: scheduleTime = value; break;
    case ValidateSsl: validateSsl = static_cast<int>(value); break;
    case QAppId: queryAppIds.append(value); break;
    case QAppIds: queryAppIds.append(value); return; // the array goes on
    case QType: mask(queryType, 31); break;
    case QPriority: mask(queryPriority, 15); break;
    case QStatus: mask(queryStatus, 131071); break;
    case QRuleId: queryRuleId = static_cast<int>(value); break;
    case QSortBy: sortBy = static_cast<int>(value); break;
    case QSortDirection: sortDirection = static_cast<int>(value); break;
    case QStart: start = static_cast<int>(value); break;
    case QCount: count = static_cast<int>(value); break;
    default: break;
    }
    _target = None;
}

/// A value of a kind no field takes here; an array of application ids
/// goes on to its next item.
void JqJsonParser::otherValue()
{
    if (_target != QAppIds)
        _target = None;
}

void JqJsonParser::onDouble(double)
{
    otherValue();
}

void JqJsonParser::onTrue()
{
    if (_target == Persistent)
        persistent = true;
    otherValue();
}

void JqJsonParser::onFalse()
{
    if (_target == Persistent)
        persistent = false;
    otherValue();
}

void JqJsonParser::onNull()
{
    otherValue();
}

void JqJsonParser::onArrayStart()
{
    if (_target != QAppIds)
        _target = None;
}

void JqJsonParser::onArrayEnd()
{
    _target = None;
}

void JqJsonParser::onObjectStart()
{
    // Called before the reader counts the new level: depth is the parent's.
    if (depth == 1 && _target == Options)
        _context = Context::Options;
    else if (depth == 1 && _target == Query)
        _context = Context::Query;
    else if (depth == 2 && _context == Context::Options && _target == Env)
        _context = Context::Env;
    else if (depth == 2 && _context == Context::Options && _target == HttpHeaders) {
        // Each headers object builds its text where it lies, and the last one
        // given counts: a text packed on from an earlier object would write
        // over the members between the two.
        _context = Context::Headers;
        _headerStart = _headerEnd = nullptr;
    }
    _target = None;
}

void JqJsonParser::onObjectEnd()
{
    // Called once the level is left: depth is the parent's again.
    if (depth == 2 && (_context == Context::Env || _context == Context::Headers))
        _context = Context::Options;
    else if (depth == 1 && (_context == Context::Options || _context == Context::Query))
        _context = Context::Top;
    _target = None;
}
