#include "KMPhpEventDataExtractor.h"

#include "KBlackListFile.h"
#include "KMEventsReport.h"
#include "KReqbar.h"
#include "MonitorExtGlobals.h"
#include "MonitorLog.h"
#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_format.h"
#include "kovo_monitor_sapi.h"
#include "kovo_request.h"
#include "kovo_runtime.h"

#include <QtCore/QUrl>

#include <stdio.h>
#include <string.h>
#include <strings.h>

const char* const KMPhpEventDataExtractor::BlockedValue = "<BLOCKED_VALUE>";
const char* const KMPhpEventDataExtractor::MaskedValue = "******";
const char* const KMPhpEventDataExtractor::CutMarker = "...cut...";

QList<QPair<QByteArray, QByteArray>> KMPhpEventDataExtractor::s_routingParams;
QList<KMPhpEventDataExtractor::Frame> KMPhpEventDataExtractor::s_lastExceptionBacktrace;
int KMPhpEventDataExtractor::s_encodedUriBuilds = 0;

namespace
{
const int CutMarkerLength = 9;
const int SerializedStringLimit = 65536;
const char* const RawPostData = "HTTP_RAW_POST_DATA";

QByteArray bytesOf(const kovo_string* s)
{
    return s ? QByteArray(s->val, int(s->len)) : QByteArray();
}

kval* arrayEntry(kval* array, const char* key)
{
    if (!array || !KV_IS_ARRAY(array)) {
        return nullptr;
    }
    kval* v = kovo_hash_str_find(KV_ARR(array), key, strlen(key));
    if (v) {
        KVAL_DEREF(v);
    }
    return v;
}

void setString(kval* target, const char* bytes, size_t len)
{
    kovo_val_release(target);
    KVAL_STRINGL(target, bytes, len);
}

// Puts `mask` in an array's slot. The slot's value also holds the link of its
// hash chain, which a plain value copy would overwrite and so cut the entries
// behind it off from every later lookup.
void replaceSlot(kval* slot, const kval* mask)
{
    const uint32_t link = slot->u2.next;
    kovo_val_release(slot);
    kovo_val_copy(slot, mask);
    slot->u2.next = link;
}

// An array value held in a copy that may still share it: changes must not
// reach the engine's own array.
void separateArray(kval* v)
{
    if (KV_IS_ARRAY(v) && kovo_val_refcount(v) > 1) {
        kovo_hash_table* copy = kovo_array_dup(KV_ARR(v));
        kovo_val_release(v);
        KVAL_ARR(v, copy);
    }
}

QByteArray sessionName()
{
    static const char name[] = "session.name";
    const char* value = kovo_ini_string(name, sizeof name - 1, 0);
    return value && *value ? QByteArray(value) : QByteArray("PHPSESSID");
}

// "a=1; SID=x; b=2" with the value of `cookie` blocked.
QByteArray maskCookieHeader(const QByteArray& header, const QByteArray& cookie)
{
    QList<QByteArray> parts = header.split(';');
    for (QByteArray& part : parts) {
        int eq = part.indexOf('=');
        if (eq > 0 && part.left(eq).trimmed() == cookie) {
            part = part.left(eq + 1) + KMPhpEventDataExtractor::BlockedValue;
        }
    }
    return parts.join(';');
}

const char* includeKind(uint32_t kind)
{
    switch (kind) {
    case KOVO_EVAL: return "eval";
    case KOVO_INCLUDE: return "include";
    case KOVO_INCLUDE_ONCE: return "include_once";
    case KOVO_REQUIRE: return "require";
    case KOVO_REQUIRE_ONCE: return "require_once";
    default: return nullptr;
    }
}

// A call into PHP code from inside the monitor: no errors reported, and an
// exception it raises stays inside (the script never sees it).
class InternalCall
{
public:
    InternalCall() : _errorReporting(EG(error_reporting)), _pending(EG(exception))
    {
        EG(error_reporting) = 0;
        EG(exception) = nullptr;
    }
    ~InternalCall()
    {
        if (EG(exception)) {
            kval raised;
            KVAL_OBJ(&raised, EG(exception));
            kovo_val_release(&raised);
        }
        EG(exception) = _pending;
        EG(error_reporting) = _errorReporting;
    }
    bool raised() const { return EG(exception) != nullptr; }

private:
    MonitorOwnCallScope _ownCall;
    kovo_long _errorReporting;
    kovo_object* _pending;
};

bool callByName(const char* function, kval* retval, uint32_t count, kval* params, bool* raised)
{
    InternalCall call;
    kval name;
    KVAL_STRING(&name, function);
    KVAL_UNDEF(retval);
    const int rc = call_user_function(EG(function_table), nullptr, &name, retval, count, params);
    kovo_val_release(&name);
    *raised = call.raised();
    return rc == KOVO_SUCCESS && !*raised;
}
} // namespace

KMPhpEventDataExtractor::Settings& KMPhpEventDataExtractor::settings()
{
    static Settings s;
    return s;
}

KMPhpEventDataExtractor::KMPhpEventDataExtractor()
    : _requestDataAlreadyCollected(false)
    , _sgDataAlreadyCollected(false)
    , _sgDataAlreadyCollectedVarExp(false)
{
    initSecurityBlackList();
    s_lastExceptionBacktrace.clear();
}

KMPhpEventDataExtractor::~KMPhpEventDataExtractor()
{
    s_lastExceptionBacktrace.clear();
}

void KMPhpEventDataExtractor::initSecurityBlackList()
{
    // A pending reported URI is masked with the patterns its request started with.
    if (_encodedUriPending) {
        buildEncodedUri();
    }
    const char* conf = kovo_get_conf_dir();
    const QString dir = QString::fromLocal8Bit(conf ? conf : "");
    _privacy.init(dir, MON_LOG);

    _blacklistPatterns.clear();
    KBlackListFile keys(QStringLiteral("%1/kovo_privacy_keys.txt").arg(dir));
    QString error;
    if (keys.load(error)) {
        for (const QString& entry : keys.getLines()) {
            QRegularExpression re(QRegularExpression::wildcardToRegularExpression(entry),
                                  QRegularExpression::CaseInsensitiveOption);
            if (re.isValid()) {
                _blacklistPatterns.append(re);
            }
        }
    } else {
        // The value patterns are loaded all the same: a missing key list
        // must not switch the whole filter off.
        KLOG(MON_LOG, KDebug::KWARNING) << "Failed to load privacy file." << error;
    }
    _blacklistValuesPatterns.clear();
    KBlackListFile values(QStringLiteral("%1/kovo_privacy_regex.txt").arg(dir));
    if (values.load(error)) {
        for (const QString& entry : values.getLines()) {
            QRegularExpression re(entry, QRegularExpression::CaseInsensitiveOption);
            if (re.isValid()) {
                _blacklistValuesPatterns.append(re);
            }
        }
    } else {
        KLOG(MON_LOG, KDebug::KWARNING) << "Failed to load privacy regex file." << error;
    }
}

bool KMPhpEventDataExtractor::isMatchesBlacklistPattern(const QString& name) const
{
    for (const QRegularExpression& re : _blacklistPatterns) {
        if (re.match(name).hasMatch()) {
            return true;
        }
    }
    return false;
}

bool KMPhpEventDataExtractor::isMatchesBlacklistValuePattern(const QString& value) const
{
    for (const QRegularExpression& re : _blacklistValuesPatterns) {
        if (re.match(value).hasMatch()) {
            return true;
        }
    }
    return false;
}

QByteArray KMPhpEventDataExtractor::maskQueryInUri(const QByteArray& uri) const
{
    int q = uri.indexOf('?');
    if (q < 0) {
        return uri;
    }
    QByteArray query = uri.mid(q + 1);
    QByteArray fragment;
    int hash = query.indexOf('#');
    if (hash >= 0) {
        fragment = query.mid(hash);
        query.truncate(hash);
    }
    QList<QByteArray> items = query.split('&');
    for (QByteArray& item : items) {
        int eq = item.indexOf('=');
        QByteArray key = eq < 0 ? item : item.left(eq);
        if (isMatchesBlacklistPattern(QUrl::fromPercentEncoding(key))) {
            item = key + "=" + BlockedValue;
        }
    }
    return uri.left(q + 1) + items.join('&') + fragment;
}

void KMPhpEventDataExtractor::initialize()
{
    const char* uri = kovo_monitor_getenv("REQUEST_URI", 11);
    if (uri) {
        _uri = QByteArray(uri);
        _maskUriQuery = kovo_enable_privacy() != 0;
        _cutUriQuery = !settings().aggregateByUrlQuery;
        _encodedUriPending = true;
    }
    // The translated path stays as it is for the whole request; the server
    // variables that stand in without one can change, so they are read now.
    _topLevelScript.clear();
    _topLevelScriptPending = SG(request_info).path_translated && *SG(request_info).path_translated;
    if (!_topLevelScriptPending) {
        readTopLevelScript();
    }
    _requestDataAlreadyCollected = false;
    _sgDataAlreadyCollected = false;
    _sgDataAlreadyCollectedVarExp = false;
}

void KMPhpEventDataExtractor::buildEncodedUri() const
{
    _encodedUriPending = false;
    ++s_encodedUriBuilds;
    QByteArray reported;
    bool haveReported = false;
    if (_maskUriQuery) {
        // The URI's own bytes: taken as Latin-1 and written as UTF-8,
        // a UTF-8 path would reach the database encoded twice.
        reported = maskQueryInUri(_uri);
        haveReported = true;
    }
    if (_cutUriQuery) {
        if (!haveReported) {
            reported = _uri;
            haveReported = true;
        }
        int q = reported.indexOf('?');
        if (q >= 0) {
            reported.truncate(q);
        }
    }
    _encodedUri = haveReported ? reported : _uri;
}

const QByteArray& KMPhpEventDataExtractor::getEncodedUri() const
{
    if (_encodedUriPending) {
        buildEncodedUri();
    }
    return _encodedUri;
}

void KMPhpEventDataExtractor::readTopLevelScript()
{
    _topLevelScriptPending = false;
    char* script = kovo_monitor_script_path();
    _topLevelScript = script ? QByteArray(script) : QByteArray();
    if (script) {
        efree(script);
    }
}

void KMPhpEventDataExtractor::finalize()
{
    _encodedUri.clear();
    _encodedUriPending = false;
    _topLevelScript.clear();
    _topLevelScriptPending = false;
    _requestDataAlreadyCollected = false;
    _sgDataAlreadyCollected = false;
    _sgDataAlreadyCollectedVarExp = false;
    reset();
}

void KMPhpEventDataExtractor::reset()
{
    s_lastExceptionBacktrace.clear();
}

void KMPhpEventDataExtractor::setCurrentRoutingParam(const QByteArray& param, const QByteArray& value)
{
    s_routingParams.append(qMakePair(param, value));
}

void KMPhpEventDataExtractor::extractComponents(QList<QPair<QByteArray, QByteArray>>& list)
{
    list = KReqbar::instance()->currentRequest()->getRouteComponents();
}

void KMPhpEventDataExtractor::extractCurrentLocationData(Location& location)
{
    kovo_execute_data* ex = EG(current_execute_data);
    if (!ex) {
        return;
    }
    kovo_function* f = ex->func;
    if (!f || f->type == KOVO_INTERNAL_FUNCTION) {
        for (kovo_execute_data* caller = ex->prev_execute_data; caller; caller = caller->prev_execute_data) {
            if (!caller->func) {
                continue;
            }
            if (caller->func->type != KOVO_INTERNAL_FUNCTION) {
                location.fileName = bytesOf(caller->func->op_array.filename);
                location.line = caller->opline ? qint32(caller->opline->lineno) : 0;
            }
            break;
        }
    } else {
        location.fileName = f->op_array.filename ? bytesOf(f->op_array.filename) : QByteArray("Unknown filename");
        location.line = ex->opline ? qint32(ex->opline->lineno) : 0;
    }
    if (f) {
        location.functionName = bytesOf(f->common.function_name);
    }
    if (location.functionName.isEmpty()) {
        const char* kind = ex->opline && ex->opline->opcode == KOVO_INCLUDE_OR_EVAL
            ? includeKind(ex->opline->extended_value)
            : nullptr;
        location.functionName = kind ? kind : (ex->prev_execute_data ? "UNKNOWN" : "main");
    }
    if (f && f->common.scope) {
        location.className = bytesOf(f->common.scope->name);
    }
}

void KMPhpEventDataExtractor::fillLocation(KMEventsReport* eventsReport)
{
    Location location;
    extractCurrentLocationData(location);
    KMEvent& event = eventsReport->getCurrentEvent();
    event.setLocFileName(location.fileName);
    event.setLocLine(qint32(quint16(location.line)));
    event.setLocFunctionName(location.className.isEmpty() ? location.functionName
                                                          : location.className + "::" + location.functionName);
}

void KMPhpEventDataExtractor::extractLocationData(kovo_execute_data* frame, QByteArray& fileName,
                                                  QByteArray& className, QByteArray& objectName,
                                                  QByteArray& functionName, qint32& line, bool& isStatic)
{
    kovo_function* f = frame->func;
    if (f) {
        if (f->type == KOVO_INTERNAL_FUNCTION) {
            fileName.clear();
            line = 0;
            functionName = bytesOf(f->common.function_name);
        } else {
            fileName = bytesOf(f->op_array.filename);
            line = frame->opline ? qint32(frame->opline->lineno) : 0;
            if (f->common.function_name) {
                functionName = bytesOf(f->common.function_name);
            }
        }
        if (f->common.scope) {
            className = bytesOf(f->common.scope->name);
        }
    }
    if (functionName.isEmpty()) {
        functionName = "main";
        if (frame->opline && includeKind(frame->opline->extended_value)) {
            for (kovo_execute_data* caller = frame->prev_execute_data; caller; caller = caller->prev_execute_data) {
                if (caller->func) {
                    if (caller->func->common.function_name) {
                        functionName = bytesOf(caller->func->common.function_name);
                    }
                    break;
                }
            }
        }
    }
    if (className.isEmpty()) {
        return;
    }
    if (KV_IS_OBJECT(&frame->This)) {
        objectName = bytesOf(KV_OBJCE(&frame->This)->name);
    } else if (frame->prev_execute_data && KV_IS_OBJECT(&frame->prev_execute_data->This)) {
        objectName = bytesOf(KV_OBJCE(&frame->prev_execute_data->This)->name);
    } else {
        isStatic = true;
        functionName = className + "::" + functionName;
    }
}

void KMPhpEventDataExtractor::fillBacktrace(KMEventsReport* eventsReport)
{
    KMEvent& event = eventsReport->getCurrentEvent();
    if (!s_lastExceptionBacktrace.isEmpty()) {
        extractPHPBacktraceFromException(event);
        return;
    }
    for (kovo_execute_data* frame = EG(current_execute_data); frame; frame = frame->prev_execute_data) {
        if (!frame->func || frame->func->type == KOVO_INTERNAL_FUNCTION) {
            continue;
        }
        QByteArray fileName, className, objectName, functionName;
        qint32 line = 0;
        bool isStatic = false;
        extractLocationData(frame, fileName, className, objectName, functionName, line, isStatic);
        event.addBacktrace(fileName, quint16(line), className, objectName, functionName, isStatic);
    }
}

void KMPhpEventDataExtractor::setCurrentException(kval* exception)
{
    if (!exception || !KV_IS_OBJECT(exception)) {
        return;
    }
    kval rv;
    KVAL_UNDEF(&rv);
    kovo_string* fileText = kovo_val_get_string(kovo_read_property(nullptr, exception, "file", 4, 1, &rv));
    QByteArray file = bytesOf(fileText);
    kovo_string_release(fileText);
    kovo_val_release(&rv);
    KVAL_UNDEF(&rv);
    qint32 line = qint32(kovo_val_get_long(kovo_read_property(nullptr, exception, "line", 4, 1, &rv)));
    kovo_val_release(&rv);
    KVAL_UNDEF(&rv);
    kval* trace = kovo_read_property(kovo_exception_get_default(), exception, "trace", 5, 1, &rv);
    KVAL_DEREF(trace);
    QList<Frame> frames;
    if (KV_IS_ARRAY(trace)) {
        kval* entry;
        KOVO_HASH_FOREACH_VAL(KV_ARR(trace), entry) {
            KVAL_DEREF(entry);
            if (!KV_IS_ARRAY(entry)) {
                continue;
            }
            kval* cls = arrayEntry(entry, "class");
            kval* fn = arrayEntry(entry, "function");
            Frame frame;
            frame.filename = file;
            frame.line = line;
            frame.className = cls && KV_IS_STRING(cls) ? bytesOf(KV_STR(cls)) : QByteArray();
            frame.objectName = frame.className;
            frame.functionName = fn && KV_IS_STRING(fn) ? bytesOf(KV_STR(fn)) : QByteArray();
            frames.append(frame);
            kval* entryFile = arrayEntry(entry, "file");
            kval* entryLine = arrayEntry(entry, "line");
            file = entryFile && KV_IS_STRING(entryFile) ? bytesOf(KV_STR(entryFile)) : QByteArray();
            line = entryLine ? qint32(kovo_val_get_long(entryLine)) : 0;
        } KOVO_HASH_FOREACH_END();
        Frame last;
        last.filename = file;
        last.line = line;
        last.functionName = "main";
        frames.append(last);
    }
    kovo_val_release(&rv);
    s_lastExceptionBacktrace = frames;
}

void KMPhpEventDataExtractor::extractPHPBacktraceFromException(KMEvent& event)
{
    bool first = true;
    for (const Frame& f : s_lastExceptionBacktrace) {
        event.addBacktrace(f.filename, quint16(f.line), f.className, f.objectName, f.functionName, f.isStatic);
        if (first) {
            event.setLocFileName(f.filename);
            event.setLocLine(qint32(quint16(f.line)));
            event.setLocFunctionName(f.className.isEmpty() ? f.functionName : f.className + "::" + f.functionName);
            first = false;
        }
    }
}

void KMPhpEventDataExtractor::fillFuncParams(KMEventsReport* eventsReport)
{
    kovo_execute_data* call = EG(current_execute_data);
    if (!kovo_is_executing() || !call || kovo_get_function_args_count(call) == 0) {
        return;
    }
    Location location;
    extractCurrentLocationData(location);
    const QByteArray fullName =
        location.className.isEmpty() ? location.functionName : location.className + "::" + location.functionName;
    KMEvent& event = eventsReport->getCurrentEvent();
    const uint32_t count = kovo_get_function_args_count(call);
    if (_privacy.isBlacklistFunction(fullName, MON_LOG)) {
        kval masked;
        KVAL_STRING(&masked, MaskedValue);
        const QByteArray text = serializeKVal(&masked, nullptr);
        kovo_val_release(&masked);
        for (uint32_t i = 0; i < count; i++) {
            event.addFuncArg(text);
        }
        return;
    }
    QList<QByteArray> args;
    for (uint32_t i = count; i-- > 0;) {
        kval arg;
        if (kovo_get_function_arg_at(call, i, &arg) && !KV_IS_UNDEF(&arg)) {
            const QByteArray text = serializeKVal(&arg, this);
            if (!text.isEmpty()) {
                args.prepend(text);
            }
        }
        kovo_val_release(&arg);
    }
    for (const QByteArray& a : args) {
        event.addFuncArg(a);
    }
}

QByteArray KMPhpEventDataExtractor::getPhpVersion()
{
    static const QByteArray version = QByteArray::number(7) + "." + QByteArray::number(1);
    return version;
}

void KMPhpEventDataExtractor::fillRequestData(KMEventsReport* eventsReport)
{
    if (_requestDataAlreadyCollected) {
        return;
    }
    KMRequest& request = eventsReport->getRequest();
    QList<QPair<QByteArray, QByteArray>> components;
    extractComponents(components);
    request.setRequestRoute(components);
    const char* host = kovo_monitor_getenv("SERVER_NAME", 11);
    const char* httpHost = kovo_monitor_getenv("HTTP_HOST", 9);
    const char* https = kovo_monitor_getenv("HTTPS", 5);
    if (https && strncasecmp(https, "off", 3) == 0) {
        https = nullptr;
    }
    if (_topLevelScriptPending) {
        readTopLevelScript();
    }
    request.setRequestData(_topLevelScript, QByteArray(host), QByteArray(httpHost), getEncodedUri(), https != nullptr,
                           host != nullptr);
    request.setPhpVersion(getPhpVersion());
    _requestDataAlreadyCollected = true;
}

void KMPhpEventDataExtractor::fillJobId(KMEventsReport* eventsReport)
{
    const long jobId = kovo_get_request_job_id();
    if (jobId > 0) {
        eventsReport->getRequest().setJobId(JobId_t(jobId));
    }
}

float KMPhpEventDataExtractor::getLoad()
{
    FILE* fp = fopen("/proc/loadavg", "r");
    if (!fp) {
        return 0;
    }
    float load = 0;
    if (fscanf(fp, "%f", &load) != 1) {
        load = 0;
    }
    fclose(fp);
    return load;
}

bool KMPhpEventDataExtractor::isRawPostDataRelevant()
{
    kovo_ping_auto_global("_SERVER", 7);
    kval* server = kovo_hash_str_find(&EG(symbol_table), "_SERVER", 7);
    if (server) {
        KVAL_DEREF(server);
    }
    return arrayEntry(server, "HTTP_SOAPACTION") || arrayEntry(server, "HTTP_CONTENT_TYPE")
        || arrayEntry(server, "CONTENT_TYPE");
}

void KMPhpEventDataExtractor::maskCredentials(const char* name, kval* copy)
{
    if (!KV_IS_ARRAY(copy)) {
        return;
    }
    if (strcmp(name, "_SERVER") == 0) {
        for (const char* key : {"PHP_AUTH_PW", "HTTP_AUTHORIZATION"}) {
            kval* v = arrayEntry(copy, key);
            if (v) {
                setString(v, BlockedValue, strlen(BlockedValue));
            }
        }
        kval* cookie = arrayEntry(copy, "HTTP_COOKIE");
        if (cookie && KV_IS_STRING(cookie)) {
            const QByteArray masked = maskCookieHeader(bytesOf(KV_STR(cookie)), sessionName());
            setString(cookie, masked.constData(), size_t(masked.size()));
        }
    } else if (strcmp(name, "_COOKIE") == 0) {
        const QByteArray session = sessionName();
        kval* v = kovo_hash_str_find(KV_ARR(copy), session.constData(), size_t(session.size()));
        if (v) {
            setString(v, BlockedValue, strlen(BlockedValue));
        }
    }
}

bool KMPhpEventDataExtractor::copySuperGlobal(const char* name, kval* copy)
{
    kovo_ping_auto_global(name, strlen(name));
    kval* v = kovo_hash_str_find(&EG(symbol_table), name, strlen(name));
    if (v) {
        KVAL_DEREF(v);
    }
    if (!v || (KV_IS_ARRAY(v) && kovo_hash_num_elements(KV_ARR(v)) == 0)) {
        return false;
    }
    if (KV_IS_ARRAY(v)) {
        KVAL_ARR(copy, kovo_array_dup(KV_ARR(v)));
    } else {
        kovo_val_copy(copy, v);
    }
    return true;
}

void KMPhpEventDataExtractor::filterCopy(const char* name, bool securityFilter, kval* copy)
{
    maskCredentials(name, copy);
    if (_blacklistPatterns.isEmpty()) {
        return;
    }
    if (securityFilter) {
        performSecurityFilterOnHash(copy, nullptr);
    }
    if (strcmp(name, "_SERVER") == 0) {
        performSecurityFilterOnSERVER({"QUERY_STRING", "REQUEST_URI", "HTTP_REFERER", "argv"}, copy);
        performSecurityFilterOnSERVER({"HTTP_COOKIE"}, copy);
    } else if (strcmp(name, RawPostData) == 0) {
        performSecurityFilterOnValue(copy);
    }
}

QByteArray KMPhpEventDataExtractor::getSuperGlobalVar(const char* name, bool securityFilter, int cutData)
{
    const bool raw = strcmp(name, RawPostData) == 0;
    kval copy;
    if (raw) {
        kovo_string* body = kovo_get_raw_post_data();
        if (body) {
            KVAL_STRINGL(&copy, body->val, body->len);
            kovo_string_release(body);
        } else {
            KVAL_STRINGL(&copy, "", 0);
        }
    } else if (!copySuperGlobal(name, &copy)) {
        return QByteArray();
    }
    filterCopy(name, securityFilter, &copy);
    QByteArray result;
    kval cut;
    if (cutData && cutValueLength(&copy, &cut, raw)) {
        result = serializeKVal(&cut, this);
        kovo_val_release(&cut);
    } else {
        result = serializeKVal(&copy, this);
    }
    kovo_val_release(&copy);
    return result;
}

QByteArray KMPhpEventDataExtractor::getSuperGlobalVarExport(const char* name, bool securityFilter, int cutData)
{
    (void)cutData;
    kval copy;
    if (!copySuperGlobal(name, &copy)) {
        return QByteArray();
    }
    filterCopy(name, securityFilter, &copy);
    QByteArray result;
    kval cut;
    if (cutValueLength(&copy, &cut, false)) {
        result = jsonEncode(&cut);
        kovo_val_release(&cut);
    } else {
        result = jsonEncode(&copy);
    }
    kovo_val_release(&copy);
    return result;
}

void KMPhpEventDataExtractor::fillSuperGlobals(KMEventsReport* eventsReport)
{
    if (_sgDataAlreadyCollected) {
        return;
    }
    const quint32 selected = settings().reportSuperGlobals;
    const bool filter = kovo_enable_privacy() != 0;
    auto take = [&](quint32 bit, const char* name, int cut) {
        return (selected & bit) ? getSuperGlobalVar(name, filter, cut) : QByteArray();
    };
    const QByteArray get = take(REPORT_GET_DATA, "_GET", 0);
    const QByteArray post = take(REPORT_POST_DATA, "_POST", 1);
    const QByteArray raw = take(REPORT_RAW_POST_DATA, RawPostData, 1);
    const QByteArray cookies = take(REPORT_COOKIE_DATA, "_COOKIE", 0);
    const QByteArray files = take(REPORT_FILES_DATA, "_FILES", 0);
    const QByteArray server = take(REPORT_SERVER_DATA, "_SERVER", 1);
    const QByteArray env = take(REPORT_ENV_DATA, "_ENV", 0);
    const QByteArray session = take(REPORT_SESSION_DATA, "_SESSION", 1);
    eventsReport->getRequest().setSuperGlobals(get, post, raw, cookies, files, server, env, session);
    _sgDataAlreadyCollected = true;
}

void KMPhpEventDataExtractor::fillSuperGlobalsVarExport(KMEventsReport* eventsReport)
{
    if (_sgDataAlreadyCollectedVarExp) {
        return;
    }
    const quint32 selected = settings().reportSuperGlobals;
    const bool filter = kovo_enable_privacy() != 0;
    auto take = [&](quint32 bit, const char* name) {
        return (selected & bit) ? getSuperGlobalVarExport(name, filter, 0) : QByteArray();
    };
    const QByteArray get = take(REPORT_GET_DATA, "_GET");
    const QByteArray post = take(REPORT_POST_DATA, "_POST");
    const QByteArray cookies = take(REPORT_COOKIE_DATA, "_COOKIE");
    const QByteArray server = take(REPORT_SERVER_DATA, "_SERVER");
    eventsReport->getRequest().setVarExportSuperGlobals(get, post, server, cookies);
    _sgDataAlreadyCollectedVarExp = true;
}

void KMPhpEventDataExtractor::performSecurityFilterOnHash(kval* sgHash, kval* blockedValue)
{
    if (!sgHash || !KV_IS_ARRAY(sgHash)) {
        return;
    }
    kval ownMask;
    kval* mask = blockedValue;
    if (!mask || KV_IS_UNDEF(mask)) {
        KVAL_STRING(&ownMask, BlockedValue);
        mask = &ownMask;
    } else {
        KVAL_UNDEF(&ownMask);
    }
    kovo_ulong index;
    kovo_string* key;
    kval* value;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(sgHash), index, key, value) {
        (void)index;
        kval* target = value;
        KVAL_DEREF(target);
        if (key && isMatchesBlacklistPattern(QString::fromLatin1(key->val, int(key->len)))) {
            KLOG(MON_LOG, KDebug::KDBG2) << "Filtering key: " << bytesOf(key);
            replaceSlot(value, mask);
        } else if (KV_IS_STRING(target)
                   && isMatchesBlacklistValuePattern(QString::fromLatin1(KV_STRVAL(target), int(KV_STRLEN(target))))) {
            KLOG(MON_LOG, KDebug::KDBG2) << "Filtering value: ";
            replaceSlot(value, mask);
        } else if (KV_IS_ARRAY(target)) {
            separateArray(target);
            performSecurityFilterOnHash(target, mask);
        }
    } KOVO_HASH_FOREACH_END();
    kovo_val_release(&ownMask);
}

void KMPhpEventDataExtractor::performSecurityFilterOnSERVER(const QList<QByteArray>& serverKeys, kval* serverHash)
{
    if (!kovo_enable_privacy() || !serverHash || !KV_IS_ARRAY(serverHash)) {
        return;
    }
    for (const QByteArray& key : serverKeys) {
        kval* value = arrayEntry(serverHash, key.constData());
        if (!value) {
            continue;
        }
        if (key == "argv" && KV_IS_ARRAY(value)) {
            separateArray(value);
            value = kovo_hash_index_find(KV_ARR(value), 0);
            if (!value) {
                continue;
            }
        }
        performSecurityFilterOnValue(value);
    }
}

void KMPhpEventDataExtractor::performSecurityFilterOnValue(kval* value)
{
    if (!value || !KV_IS_STRING(value) || KV_STRLEN(value) == 0) {
        return;
    }
    // Latin-1 both ways: the bytes that are not masked stay as they came.
    const QString text = QString::fromLatin1(KV_STRVAL(value), int(KV_STRLEN(value)));
    const QByteArray masked = _privacy.maskQueryString(text, MON_LOG).toLatin1();
    setString(value, masked.constData(), size_t(masked.size()));
}

bool KMPhpEventDataExtractor::cutValueLength(kval* data, kval* cutData, bool cutString)
{
    KVAL_UNDEF(cutData);
    const qint64 limit = settings().maxSuperGlobalsStringLen;
    if (KV_IS_STRING(data) && cutString) {
        if (qint64(KV_STRLEN(data)) <= limit) {
            return false;
        }
        const size_t kept = strnlen(KV_STRVAL(data), size_t(limit));
        QByteArray text = QByteArray(KV_STRVAL(data), int(kept)) + CutMarker;
        KVAL_STRINGL(cutData, text.constData(), size_t(text.size()));
        return true;
    }
    if (!KV_IS_ARRAY(data) || limit < 10) {
        return false;
    }
    KVAL_ARR(cutData, kovo_array_dup(KV_ARR(data)));
    bool replaced = false;
    kval* value;
    KOVO_HASH_FOREACH_VAL(KV_ARR(cutData), value) {
        kval* target = value;
        KVAL_DEREF(target);
        if (KV_IS_STRING(target) && qint64(KV_STRLEN(target)) > limit) {
            QByteArray text = QByteArray(KV_STRVAL(target), int(limit - CutMarkerLength)) + CutMarker;
            setString(target, text.constData(), size_t(text.size()));
            replaced = true;
        } else if (KV_IS_ARRAY(target)) {
            kval nested;
            if (cutValueLength(target, &nested, false)) {
                kovo_val_release(target);
                *target = nested;
                replaced = true;
            }
        }
    } KOVO_HASH_FOREACH_END();
    if (!replaced) {
        kovo_val_release(cutData);
        KVAL_UNDEF(cutData);
    }
    return replaced;
}

QByteArray KMPhpEventDataExtractor::serializeKVal(kval* value, KMPhpEventDataExtractor* extractor)
{
    KVAL_DEREF(value);
    kval own;
    KVAL_UNDEF(&own);
    kval* subject = value;
    if (KV_IS_RESOURCE(value)) {
        char* text = nullptr;
        const char* type = kovo_rsrc_list_get_rsrc_type(KV_RES(value));
        kovo_alloc_printf(&text, "resource(%ld) of type (%s)", long(KV_RES_HANDLE(value)), type ? type : "Unknown");
        KVAL_STRING(&own, text);
        efree(text);
        subject = &own;
    } else if (KV_IS_OBJECT(value)) {
        if (KV_OBJCE(value)->serialize == kovo_class_serialize_deny) {
            KVAL_STR(&own, kovo_string_copy(KV_OBJCE(value)->name));
            subject = &own;
        } else {
            kval retval;
            kval params[1];
            kovo_val_copy(&params[0], value);
            bool raised = false;
            const bool ok = callByName("serialize", &retval, 1, params, &raised);
            kovo_val_release(&params[0]);
            if (!ok || !KV_IS_STRING(&retval)) {
                kovo_val_release(&retval);
                return QByteArray();
            }
            QByteArray result = serializeKVal(&retval, extractor);
            kovo_val_release(&retval);
            return result;
        }
    } else if (KV_IS_STRING(value)) {
        if (extractor && extractor->isMatchesBlacklistValuePattern(
                             QString::fromLatin1(KV_STRVAL(value), int(KV_STRLEN(value))))) {
            KVAL_STRING(&own, MaskedValue);
            subject = &own;
        } else if (KV_STRLEN(value) > size_t(SerializedStringLimit)) {
            KVAL_STRINGL(&own, KV_STRVAL(value), size_t(SerializedStringLimit));
            subject = &own;
        }
    }
    QByteArray result;
    {
        InternalCall call;
        smart_str buffer = {nullptr, 0};
        php_serialize_data_t state;
        PHP_VAR_SERIALIZE_INIT(state);
        php_var_serialize(&buffer, subject, &state);
        PHP_VAR_SERIALIZE_DESTROY(state);
        kovo_string* text = smart_str_extract(&buffer);
        if (text && !call.raised()) {
            result = bytesOf(text);
        }
        if (text) {
            kovo_string_release(text);
        }
    }
    kovo_val_release(&own);
    return result;
}

QByteArray KMPhpEventDataExtractor::jsonEncode(kval* value)
{
    kval params[2];
    kovo_val_copy(&params[0], value);
    KVAL_TRUE(&params[1]);
    kval retval;
    bool raised = false;
    const bool ok = callByName("json_encode", &retval, 2, params, &raised);
    kovo_val_release(&params[0]);
    QByteArray result = ok && KV_IS_STRING(&retval) ? bytesOf(KV_STR(&retval)) : QByteArray("{}");
    kovo_val_release(&retval);
    return result;
}
