// Request and application-id helpers of the extension support library.

#include "kovo_request.h"

#include "kovo_config.h"
#include "KCheckInterval.h"
#include "KDCommon.h"
#include "KDeploymentInfo.h"

#include <QtCore/QDir>

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace {

char request_url[KOVO_REQUEST_URL_SIZE];
KDebug::StreamId *STD_EXT_LIB_LOG = nullptr;

// Appends to the URL buffer; false when it would not fit.
bool appendUrl(size_t& used, const char *text)
{
    size_t len = strlen(text);
    if (used + len >= sizeof request_url) {
        return false;
    }
    memcpy(request_url + used, text, len + 1);
    used += len;
    return true;
}

char *sapiValue(const char *name)
{
    if (!sapi_module.getenv) {
        return nullptr;
    }
    return sapi_module.getenv(const_cast<char *>(name), strlen(name));
}

// The leading decimal number of a text as strtol reads it in the C locale
// (blanks, a sign, digits; none gives 0, too many digits the limit), without
// its locale look-ups: every extension asks at every request.
long decimalNumber(const char *text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    const unsigned long limit = negative ? 0UL - (unsigned long)LONG_MIN : (unsigned long)LONG_MAX;
    const unsigned long cutoff = limit / 10;
    unsigned long value = 0;
    bool overflow = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const unsigned digit = unsigned(*text - '0');
        // Only a value this large can pass the limit with one more digit.
        if (value >= cutoff && (value > cutoff || digit > limit % 10)) {
            overflow = true;
        } else {
            value = value * 10 + digit;
        }
    }
    if (overflow) {
        return negative ? LONG_MIN : LONG_MAX;
    }
    return negative ? long(0UL - value) : long(value);
}

// One lookup context per kind, made on first use and kept for the process.
KDeploymentInfo *deploymentInfo(const char *connectionName)
{
    const char *installDir = kovo_get_install_dir();
    const char *webserverType = kovo_get_webserver_type();
    KovoServerInfo serverInfo(QString::fromUtf8(installDir ? installDir : ""),
                              QString::fromUtf8(webserverType ? webserverType : ""));
    return new KDeploymentInfo(serverInfo, KD_LOG, QString::fromLatin1(connectionName));
}

KDeploymentInfo *urlContext()
{
    static KDeploymentInfo *info = deploymentInfo("DeplInf_app_id_for_url");
    return info;
}

KDeploymentInfo *pathContext()
{
    static KDeploymentInfo *info = deploymentInfo("DeplInf_app_id_for_path");
    return info;
}

bool hasVariable(const char *name, int includeBody)
{
    char *value = kovo_get_env_variable(name, int(strlen(name)), includeBody);
    if (!value) {
        return false;
    }
    efree(value);
    return true;
}

bool libraryLogs()
{
    return STD_EXT_LIB_LOG != nullptr;
}

/// The deployment marker's time, read by the first lookup that needs it and
/// reused by the next one of the same call: both lookup contexts watch the
/// same marker file. Without one (null), every lookup reads it.
struct MarkerReading {
    bool taken = false;
    qint64 time = KDeploymentInfo::NoMarker;
};

// The marker's time as the current request's lookups last read it: a status
// call costs more than the rest of a request's lookup, so it is read again
// once a second at most, and a changed marker is seen by the first request
// that starts a second or more after the last look.
qint64 s_markerTime = KDeploymentInfo::NoMarker;
KCheckInterval s_markerCheck;

void updateContext(KDeploymentInfo *info, MarkerReading *reading)
{
    if (!reading) {
        info->update();
        return;
    }
    if (!reading->taken) {
        if (s_markerCheck.due()) {
            s_markerTime = info->markerTime();
        }
        reading->time = s_markerTime;
        reading->taken = true;
    }
    info->updateFor(reading->time);
}

int appIdForUrl(const char *url, MarkerReading *reading)
{
    if (hasVariable("debugger_connect", 1)) {
        return -1;
    }
    if (!url || !*url) {
        return -1;
    }
    KDeploymentInfo *info = urlContext();
    updateContext(info, reading);
    return info->getAppInfoBySubUrl(QString::fromUtf8(url)).id;
}

int appIdForPath(const char *path, MarkerReading *reading)
{
    if (hasVariable("debugger_connect", 0)) {
        return -1;
    }
    if (!path || !*path) {
        return -1;
    }
    KDeploymentInfo *info = pathContext();
    updateContext(info, reading);
    return info->getAppInfoBySubPath(QString::fromUtf8(path)).id;
}

// A context without applications answers -1 whatever it is asked: brought up
// to date, it spares the caller building the question (a path, a URL, a
// look for the debugger's variable in the request).
bool contextIsEmpty(KDeploymentInfo *info, MarkerReading *reading)
{
    updateContext(info, reading);
    return !info->hasApplications();
}

bool libraryLogsAt(KDebug::debug_level_t level)
{
    return libraryLogs() && !KDebug::isSuppressed(*STD_EXT_LIB_LOG, level);
}

int appIdForCurrentPath(MarkerReading *reading)
{
    if (reading && !libraryLogsAt(KDebug::KDBG2) && contextIsEmpty(pathContext(), reading)) {
        return -1;
    }
    const char *scriptPath = kovo_get_current_request_path();
    if (!scriptPath) {
        return -1;
    }
    QByteArray path = QDir::toNativeSeparators(QString::fromUtf8(scriptPath)).toUtf8();
    if (libraryLogs()) {
        KLOG(*STD_EXT_LIB_LOG, KDebug::KDBG2) << "current script path is:" << path;
    }
    int id = appIdForPath(path.constData(), reading);
    if (libraryLogs()) {
        KLOG(*STD_EXT_LIB_LOG, KDebug::KDBG2) << "kovo_get_app_id_for_current_path found app id:" << id;
    }
    return id;
}

} // namespace

char *kovo_get_current_request_url(void)
{
    request_url[0] = '\0';
    if (!sapi_module.getenv) {
        return request_url;
    }
    const char *host = sapiValue("HTTP_HOST");
    if (!host) {
        return request_url;
    }
    const char *https = sapiValue("HTTPS");
    size_t used = 0;
    bool fits = appendUrl(used, https && strcasecmp(https, "off") != 0 ? "https://" : "http://")
        && appendUrl(used, host);
    const char *port = sapiValue("SERVER_PORT");
    if (fits && port && !strchr(host, ':')) {
        fits = appendUrl(used, ":") && appendUrl(used, port);
    }
    const char *uri = sapiValue("REQUEST_URI");
    if (fits && uri) {
        fits = appendUrl(used, uri);
    }
    // A URL that does not fit is no URL: a cut one would name another page.
    if (!fits) {
        request_url[0] = '\0';
    }
    return request_url;
}

char *kovo_get_current_request_path(void)
{
    if (sapi_module.getenv) {
        return sapiValue("SCRIPT_FILENAME");
    }
    return SG(request_info).path_translated;
}

int kovo_is_internal_request(void)
{
    // The port the server itself received the request on, never the
    // client's Host header, which anyone can write.
    const char *portText = sapiValue("SERVER_PORT");
    if (!portText) {
        return 0;
    }
    long port = decimalNumber(portText);
    const char *ports = kovo_get_internal_ports();
    const char *entry = ports;
    while (entry && *entry) {
        if (decimalNumber(entry) == port) {
            return 1;
        }
        entry = strchr(entry, ',');
        if (entry) {
            entry++;
        }
    }
    return 0;
}

int kovo_is_lighttpd(void)
{
    const char *tmp = kovo_get_temp_dir();
    char path[4096];
    snprintf(path, sizeof path, "%s/lighttpd.app", tmp ? tmp : "");
    FILE *fp = fopen(path, "r");
    if (!fp) {
        return 0;
    }
    char line[64];
    bool read = fgets(line, sizeof line, fp) != nullptr;
    fclose(fp);
    if (!read) {
        return 0;
    }
    return int32_t(strtol(line, nullptr, 10)) == int32_t(getppid()) ? 1 : 0;
}

char *kovo_str_get_variable(const char *text, const char *name, int name_len, char separator)
{
    if (!text) {
        return nullptr;
    }
    const char *end = text + strlen(text);
    const char *piece = text;
    while (piece < end) {
        const char *pieceEnd = static_cast<const char *>(memchr(piece, separator, size_t(end - piece)));
        if (!pieceEnd) {
            pieceEnd = end;
        }
        const char *eq = static_cast<const char *>(memchr(piece, '=', size_t(pieceEnd - piece)));
        if (eq) {
            const char *start = piece;
            while (start < eq && isspace(static_cast<unsigned char>(*start))) {
                start++;
            }
            if (eq - start == name_len && memcmp(start, name, size_t(name_len)) == 0) {
                size_t valueLen = size_t(pieceEnd - eq - 1);
                char *value = estrndup(eq + 1, valueLen);
                size_t decoded = php_url_decode(value, valueLen);
                value[decoded] = '\0';
                return value;
            }
        }
        piece = pieceEnd + 1;
    }
    return nullptr;
}

char *kovo_get_env_variable(const char *name, int name_len, int include_form_body)
{
    const char *query = SG(request_info).query_string ? SG(request_info).query_string : getenv("QUERY_STRING");
    char *value = kovo_str_get_variable(query, name, name_len, '&');
    if (value) {
        return value;
    }
    value = kovo_str_get_variable(SG(request_info).cookie_data, name, name_len, ';');
    if (value || !include_form_body) {
        return value;
    }
    php_stream *body = SG(request_info).request_body;
    if (!body) {
        return nullptr;
    }
    php_stream_rewind(body);
    kovo_string *text = php_stream_copy_to_mem(body, size_t(-1), 0);
    php_stream_rewind(body);
    if (!text) {
        return nullptr;
    }
    value = kovo_str_get_variable(text->val, name, name_len, '&');
    kovo_string_release(text);
    return value;
}

int kovo_during_debug_session(void)
{
    static const char *const names[] = {"start_debug", "start_debug_session", "XDEBUG_SESSION_START",
                                        "XDEBUG_SESSION"};
    for (const char *name : names) {
        if (hasVariable(name, 0)) {
            return 1;
        }
    }
    return 0;
}

int kovo_get_app_id_for_url(const char *url)
{
    return appIdForUrl(url, nullptr);
}

int kovo_get_app_id_for_path(const char *path)
{
    return appIdForPath(path, nullptr);
}

int kovo_get_app_id_for_current_path(void)
{
    return appIdForCurrentPath(nullptr);
}

int kovo_get_app_id_for_current_url(void)
{
    MarkerReading reading;
    int id = appIdForCurrentPath(&reading);
    if (id != -1) {
        return id;
    }
    if (!libraryLogsAt(KDebug::KDBG2) && contextIsEmpty(urlContext(), &reading)) {
        return -1;
    }
    const char *url = kovo_get_current_request_url();
    if (libraryLogs()) {
        KLOG(*STD_EXT_LIB_LOG, KDebug::KDBG2) << "current script url is:" << url;
    }
    return appIdForUrl(url, &reading);
}

void kovo_std_ext_lib_set_log(KDebug::StreamId *log)
{
    if (!log) {
        return;
    }
    STD_EXT_LIB_LOG = log;
    KD_LOG = *log;
}

uint32_t kovo_get_function_args_count(kovo_execute_data *execute_data)
{
    return KOVO_CALL_NUM_ARGS(execute_data);
}

kval *kovo_get_function_arg_at(kovo_execute_data *execute_data, uint32_t index, kval *out)
{
    KVAL_UNDEF(out);
    if (!execute_data || (KOVO_CALL_KIND(execute_data) & KOVO_CALL_CODE) || !execute_data->func
        || index >= KOVO_CALL_NUM_ARGS(execute_data)) {
        return nullptr;
    }
    kovo_function *func = execute_data->func;
    kval *slot;
    if (func->type == KOVO_INTERNAL_FUNCTION || index < func->common.num_args) {
        slot = KOVO_CALL_ARG(execute_data, index + 1);
    } else {
        // Extra arguments of a user function lie behind its variables and temporaries.
        slot = KOVO_CALL_VAR_NUM(execute_data, uint32_t(func->op_array.last_var) + func->op_array.T
                                                   + (index - func->common.num_args));
    }
    if (KV_IS_UNDEF(slot)) {
        return nullptr;
    }
    kovo_val_copy(out, slot);
    return out;
}

void kovo_get_function_args(kovo_execute_data *execute_data, kval *out)
{
    kovo_array_init(out);
    uint32_t count = execute_data ? KOVO_CALL_NUM_ARGS(execute_data) : 0;
    for (uint32_t i = 0; i < count; i++) {
        kval arg;
        if (kovo_get_function_arg_at(execute_data, i, &arg) && !KV_IS_UNDEF(&arg)) {
            kovo_add_next_index_kval(out, &arg);
        }
    }
}

kovo_string *kovo_get_this_class_name(void)
{
    kovo_execute_data *ex = EG(current_execute_data);
    if (!ex || !KV_IS_OBJECT(&ex->This)) {
        return nullptr;
    }
    kovo_object *object = KV_OBJ(&ex->This);
    if (!object->handlers || !object->handlers->get_class_name) {
        return nullptr;
    }
    return object->handlers->get_class_name(object);
}

int kovo_is_empty_op_array(kovo_op_array *op_array)
{
    for (uint32_t i = 0; i < op_array->last; i++) {
        switch (op_array->opcodes[i].opcode) {
        case KOVO_NOP:
        case KOVO_RETURN:
        case KOVO_RECV:
        case KOVO_RECV_INIT:
        case KOVO_EXT_STMT:
        case KOVO_EXT_NOP:
        case KOVO_TICKS:
            break;
        default:
            return 0;
        }
    }
    return 1;
}
