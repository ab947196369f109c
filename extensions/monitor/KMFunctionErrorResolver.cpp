#include "KMFunctionErrorResolver.h"

#include "FunctionWatchInfo.h"
#include "MonitorExtGlobals.h"
#include "MonitorLog.h"
#include "kovo_config.h"

#include <QtCore/QFile>

#include <errno.h>
#include <string.h>

namespace {

// The last error the engine reported while an error-code function ran.
char lastErrorMessage[2048];
kovo_error_cb_t old_error_handler = nullptr;

void handle_error_resolver(int type, const char* error_filename, const uint32_t error_lineno, const char* format,
                           va_list args)
{
    va_list copy;
    va_copy(copy, args);
    ap_php_vsnprintf(lastErrorMessage, sizeof lastErrorMessage - 1, format, copy);
    va_end(copy);
    if (type == E_ERROR && old_error_handler) {
        va_list again;
        va_copy(again, args);
        old_error_handler(type, error_filename, error_lineno, format, again);
        va_end(again);
    }
}

/// What a call of the resolver changes, and puts back: on the normal way
/// out, and before a fatal error inside the call goes on to end the request.
struct CallState
{
    kovo_long errorReporting;
    bool monitorActive;
    kovo_error_cb_t errorCallback;

    CallState() : errorReporting(EG(error_reporting)), monitorActive(gMonitorConfig.monitor_active), errorCallback(kovo_error_cb) {}
    void restore() const
    {
        EG(error_reporting) = errorReporting;
        gMonitorConfig.monitor_active = monitorActive;
        kovo_error_cb = errorCallback;
    }
};

/// Calls a PHP function by name with one argument or none; a bail-out
/// inside it restores `state` and goes on.
int callGuarded(const QByteArray& funcName, kval* arg, kval* retval, const CallState& state)
{
    kval name;
    KVAL_STRINGL(&name, funcName.constData(), size_t(funcName.size()));
    int rc = KOVO_FAILURE;
    kovo_try {
        rc = _call_user_function_ex(nullptr, &name, retval, arg ? 1 : 0, arg, 1);
    } kovo_catch {
        kovo_val_release(&name);
        state.restore();
        kovo_bailout();
    } kovo_end_try;
    kovo_val_release(&name);
    return rc;
}

void logUse(const QByteArray& function, const char* purpose)
{
    KLOG(MON_LOG, KDebug::KDBG3) << "Using" << function << purpose;
}

} // namespace

KMFunctionErrorResolver::KMFunctionErrorResolver()
{
    using D = FunctionErrorResolveData;
    const struct {
        const char* pattern;
        int type;
        const char* errStrFunc;
        const char* errCodeFunc;
    } builtIn[] = {
        {"msql_*", D::RESOLVE_SIMPLE, "msql_error", nullptr},
        {"mysql_connect", D::RESOLVE_SIMPLE, "mysql_error", nullptr},
        {"dbplus_*", D::RESOLVE_SIMPLE, "dbplus_errcode", nullptr},
        {"fbsql_*", D::RESOLVE_SIMPLE, "fbsql_error", nullptr},
        {"imap_*", D::RESOLVE_SIMPLE, "imap_last_error", nullptr},
        {"ifx_*", D::RESOLVE_SIMPLE, "ifx_errormsg", nullptr},
        {"ibase_*", D::RESOLVE_SIMPLE, "ibase_errmsg", nullptr},
        {"mssql_*", D::RESOLVE_SIMPLE, "mssql_get_last_message", nullptr},
        {"odbc_*", D::RESOLVE_SIMPLE, "odbc_errormsg", nullptr},
        {"oci_*", D::RESOLVE_SIMPLE, "oci_error", nullptr},
        {"pg_*", D::RESOLVE_SIMPLE, "pg_last_error", nullptr},
        {"qtdom_*", D::RESOLVE_SIMPLE, "qdom_error", nullptr},
        {"sesam_*", D::RESOLVE_SIMPLE, "sesam_errormsg", nullptr},
        {"sybase_*", D::RESOLVE_SIMPLE, "sybase_get_last_message", nullptr},
        {"vpopmail_*", D::RESOLVE_SIMPLE, "vpopmail_error", nullptr},
        {"xml_*", D::RESOLVE_BY_CODE | D::RESOLVE_BY_ARG, "xml_error_string", "xml_get_error_code"},
        {"bz*", D::RESOLVE_BY_CODE, "bzerrstr", "bzerrno"},
        {"fdf_*", D::RESOLVE_BY_CODE, "fdf_error", "fdf_errno"},
        {"posix_*", D::RESOLVE_BY_CODE, "posix_strerror", "posix_get_last_error"},
        {"socket_*", D::RESOLVE_BY_CODE, "socket_strerror", "socket_last_error"},
        {"yp_*", D::RESOLVE_BY_CODE, "yp_err_string", "yp_errno"},
        {"socket_*", D::RESOLVE_BY_CODE, "socket_strerror", "socket_last_error"},
        {"dbx_*", D::RESOLVE_BY_RES, "dbx_error", nullptr},
        {"ldap_*", D::RESOLVE_BY_RES, "ldap_error", nullptr},
        {"udm_*", D::RESOLVE_BY_RES, "udm_error", nullptr},
        {"xslt_*", D::RESOLVE_BY_RES, "xslt_error", nullptr},
        {"yaz_*", D::RESOLVE_BY_RES, "yaz_error", nullptr},
        {"curl_*", D::RESOLVE_BY_ARG, "curl_error", nullptr},
        {"sqlite_*", D::RESOLVE_BY_CODE | D::RESOLVE_BY_ARG, "sqlite_error_string", "sqlite_last_error"},
        {"mysql_*", D::RESOLVE_BY_CODE | D::RESOLVE_BY_ARG, "mysql_error", nullptr},
        {"mysqli_*", D::RESOLVE_BY_CODE | D::RESOLVE_BY_ARG, "mysqli_error", nullptr},
        {"dbx_*", D::RESOLVE_BY_CODE | D::RESOLVE_BY_ARG, "dbx_error", nullptr},
        {"mysqli_*", D::RESOLVE_BY_CODE | D::RESOLVE_BY_ARG, "mysqli_error", nullptr},
    };
    for (const auto& row : builtIn)
        addSimpleFuncToHash(row.pattern, row.errStrFunc, row.type, row.errCodeFunc ? row.errCodeFunc : "");
}

KMFunctionErrorResolver::~KMFunctionErrorResolver()
{
    qDeleteAll(_funcs);
}

void KMFunctionErrorResolver::addSimpleFuncToHash(const QByteArray& pattern, const QByteArray& errStrFunc, int type,
                                                  const QByteArray& errCodeFunc)
{
    if (_patterns.contains(pattern))
        return;
    FunctionErrorResolveData* data = new FunctionErrorResolveData;
    data->_pattern = pattern;
    data->_type = type;
    data->_errStrFunc = errStrFunc;
    data->_errCodeFunc = errCodeFunc;
    _patterns.insert(pattern);
    _funcs.append(data);
}

void KMFunctionErrorResolver::addFunction(const QByteArray& functionStr, const QByteArray& errorStringFunc)
{
    addSimpleFuncToHash(functionStr, errorStringFunc, FunctionErrorResolveData::RESOLVE_SIMPLE, QByteArray());
}

void KMFunctionErrorResolver::init(const QByteArray& filename)
{
    QByteArray path = filename;
    if (!path.startsWith('/')) {
        const char* conf = kovo_get_conf_dir();
        path = QByteArray(conf ? conf : "") + "/" + filename;
    }
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KLOG(MON_LOG, KDebug::KERROR) << "Unable to open" << path << "." << strerror(errno);
        return;
    }
    while (!file.atEnd()) {
        const QList<QByteArray> parts = file.readLine().split(':');
        if (parts.size() == 2)
            addFunction(parts.at(0).trimmed(), parts.at(1).trimmed());
    }
}

FunctionErrorResolveData* KMFunctionErrorResolver::getMatchingResolveData(const QByteArray& funcName) const
{
    for (FunctionErrorResolveData* data : _funcs) {
        if (kWildcardMatch(funcName.constData(), data->_pattern.constData()))
            return data;
    }
    return nullptr;
}

void KMFunctionErrorResolver::exec(FunctionErrorResolveData* resolveData, kval* lastRetVal, kval* lastArg,
                                   kval* errStr)
{
    using D = FunctionErrorResolveData;
    if (!resolveData || !resolveData->_isValid)
        return;
    const int type = resolveData->_type;
    if (type & D::RESOLVE_SIMPLE) {
        logUse(resolveData->_errStrFunc, "in order to retrieve the error string for event");
        executeFuncForString(resolveData->_errStrFunc, nullptr, errStr);
        return;
    }
    if (type & D::RESOLVE_BY_CODE) {
        kval* arg = nullptr;
        if (type & D::RESOLVE_BY_ARG) {
            logUse(resolveData->_errCodeFunc, "in order to retrieve the error code for event by arg");
            arg = lastArg;
        } else if (type & D::RESOLVE_BY_RES) {
            logUse(resolveData->_errCodeFunc, "in order to retrieve the error code for event by last return value");
            arg = lastRetVal;
        } else {
            logUse(resolveData->_errCodeFunc, "in order to retrieve the error code for event");
        }
        const kovo_long code = executeFuncForLong(resolveData->_errCodeFunc, arg);
        if (code == 0 && lastErrorMessage[0]) {
            KVAL_STRING(errStr, lastErrorMessage);
            return;
        }
        kval codeValue;
        KVAL_LONG(&codeValue, code);
        KLOG(MON_LOG, KDebug::KDBG3) << "Using" << resolveData->_errStrFunc
                                     << "in order to retrieve the error string by the code" << qint64(code)
                                     << "for event";
        executeFuncForString(resolveData->_errStrFunc, &codeValue, errStr);
        kovo_val_release(&codeValue);
        return;
    }
    if (type & D::RESOLVE_BY_ARG) {
        logUse(resolveData->_errStrFunc, "in order to retrieve the error string for event by arg");
        executeFuncForString(resolveData->_errStrFunc, lastArg, errStr);
        return;
    }
    if (type & D::RESOLVE_BY_RES) {
        logUse(resolveData->_errStrFunc, "in order to retrieve the error string for event by last return value");
        executeFuncForString(resolveData->_errStrFunc, lastRetVal, errStr);
    }
}

void KMFunctionErrorResolver::executeFuncForString(const QByteArray& funcName, kval* arg, kval* retval)
{
    const CallState state;
    gMonitorConfig.monitor_active = false;
    EG(error_reporting) = 0;
    callGuarded(funcName, arg, retval, state);
    state.restore();
}

kovo_long KMFunctionErrorResolver::executeFuncForLong(const QByteArray& funcName, kval* arg)
{
    lastErrorMessage[0] = '\0';
    if (funcName.isEmpty())
        return 0;
    const CallState state;
    old_error_handler = kovo_error_cb;
    kovo_error_cb = handle_error_resolver;
    EG(error_reporting) = 0;
    gMonitorConfig.monitor_active = false;
    kval retval;
    KVAL_UNDEF(&retval);
    callGuarded(funcName, arg, &retval, state);
    state.restore();
    const kovo_long code = KV_TYPE(&retval) == KOVO_IS_LONG ? KV_LVAL(&retval) : 0;
    kovo_val_release(&retval);
    return code;
}
