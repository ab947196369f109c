#include "ReqbarEventHandler.h"

#include "KEventHooks.h"
#include "KException.h"
#include "PrivacyHandler.h"
#include "KReqbarConfigHelper.h"
#include "PHPFunction.h"
#include "ReqbarErrorCollector.h"
#include "ReqbarSecretMask.h"
#include "ReqbarValueHelpers.h"
#include "StreamTimer.h"
#include "kovo_execute.h"
#include "kovo_hash.h"
#include "kovo_object.h"
#include "kovo_sapi.h"
#include "kovo_session.h"
#include "kovo_string.h"
#include "kovo_value.h"
#include "kval_wrapper.h"

#include <algorithm>
#include <numeric>

namespace {

const char* const fileOpFuncs[] = {"filesize", "fileperms", "fileinode", "fileowner", "filegroup", "fileatime",
                                   "filemtime", "filectime", "filetype", "is_writable", "is_readable", "is_file",
                                   "is_dir", "is_link", "file_exists", "touch", "chgrp", "chmod", "chown", "copy",
                                   "delete", "disk_free_space", "disk_total_space", "diskfreespace", "glob", nullptr};
const char* const fileOpScopes[] = {"ziparchive", nullptr};
const char* const networkOpPrefixes[] = {"imap_", nullptr};

const char* const TooLarge = "SESSION_PAYLOAD_TOO_LARGE-";
const char* const CutMarker = "...cut...";

/// The global named `name`, a reference followed; null when absent.
kval* findGlobal(const char* name)
{
    kovo_is_auto_global_str(name, strlen(name));
    kval* value = kovo_hash_str_find(&EG(symbol_table), name, strlen(name));
    if (value)
        KVAL_DEREF(value);
    return value;
}

QByteArray keyText(kovo_string* key, kovo_ulong index)
{
    return key ? QByteArray(KSTR_VAL(key), int(KSTR_LEN(key))) : QByteArray::number(quint64(index));
}

/// Bytes up to the first NUL, masked as a query string, in the local encoding.
QByteArray maskedText(const QByteArray& bytes, KDebug::StreamId log)
{
    // ASCII without "=" holds no parameter to mask and reads the same in every encoding.
    bool plain = true;
    for (const char c : bytes) {
        if (c == '=' || c == '\0' || (c & 0x80)) {
            plain = false;
            break;
        }
    }
    if (plain)
        return bytes;
    const int nul = bytes.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    PrivacyHandler* privacy = PrivacyHandler::instance();
    if (!privacy || !privacy->isEnabled())
        return text.toLocal8Bit();
    return privacy->masking().maskQueryString(text, log).toLocal8Bit();
}

} // namespace

ReqbarEventHandler::ReqbarEventHandler(KDebug::StreamId log, bool collectBreakdown)
    : KEventHandler(nullptr), _log(log), _collectBreakdown(collectBreakdown)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    hooks->addWatchFunction("", "set_error_handler", this, kHookMember(&ReqbarEventHandler::onSetErrorHandler),
                            nullptr);
    hooks->addWatchFunction("", "ob_start", this, kHookMember(&ReqbarEventHandler::onObStartEnter),
                            kHookMember(&ReqbarEventHandler::onObStartLeave));
    hooks->addWatchFunction("", "session_start", this, nullptr, kHookMember(&ReqbarEventHandler::onSessionStart));
    hooks->addWatchFunction("", "session_write_close", this, kHookMember(&ReqbarEventHandler::onSessionWriteClose),
                            nullptr);
    for (const char* const* name = fileOpFuncs; *name; ++name)
        hooks->addWatchFunction("", *name, this, nullptr, kHookMember(&ReqbarEventHandler::onFileOpFuncExit));
    for (const char* const* scope = fileOpScopes; *scope; ++scope) {
        kovo_class_entry* ce = EG(class_table)
                                   ? static_cast<kovo_class_entry*>(kovo_hash_str_find_ptr(EG(class_table), *scope,
                                                                                         strlen(*scope)))
                                   : nullptr;
        if (!ce)
            continue;
        kovo_string* method;
        kval* entry;
        KOVO_HASH_FOREACH_STR_KEY_VAL(&ce->function_table, method, entry) {
            (void)entry;
            if (method)
                hooks->addWatchFunction(*scope, QByteArray(KSTR_VAL(method), int(KSTR_LEN(method))), this, nullptr,
                                        kHookMember(&ReqbarEventHandler::onFileOpFuncExit));
        }
        KOVO_HASH_FOREACH_END();
    }
    if (EG(function_table)) {
        kovo_string* name;
        kval* entry;
        KOVO_HASH_FOREACH_STR_KEY_VAL(EG(function_table), name, entry) {
            (void)entry;
            if (!name)
                continue;
            const QByteArray function(KSTR_VAL(name), int(KSTR_LEN(name)));
            for (const char* const* prefix = networkOpPrefixes; *prefix; ++prefix) {
                if (function.startsWith(*prefix))
                    hooks->addWatchFunction("", function, this, nullptr,
                                            kHookMember(&ReqbarEventHandler::onNetworkOpFuncExit));
            }
        }
        KOVO_HASH_FOREACH_END();
    }
}

ReqbarEventHandler::~ReqbarEventHandler() = default;

void ReqbarEventHandler::onObStartEnter(PHPFunction* /*function*/)
{
}

void ReqbarEventHandler::onObStartLeave(PHPFunction* /*function*/)
{
}

void ReqbarEventHandler::onSetErrorHandler(PHPFunction* function)
{
    if (!KReqbar::instance()->isCollectionEnabled())
        return;
    KLOG(_log, KDebug::KDBG3) << "set_error_called() in PHP";
    if (function->getArgumentsCount() == 0)
        return;
    kval_wrapper holder;
    kval* handler = function->getArgumentAt(0, holder);
    if (!handler)
        return;
    KVAL_DEREF(handler);
    switch (KV_TYPE(handler)) {
    case KOVO_IS_UNDEF:
        return;
    case KOVO_IS_STRING: {
        const QByteArray name(KV_STRVAL(handler), int(KV_STRLEN(handler)));
        KLOG(_log, KDebug::KDBG2) << "Wrapping user error handler function" << name;
        setErrorHandlerFunc(name);
        return;
    }
    case KOVO_IS_ARRAY: {
        const uint32_t count = kovo_array_count(KV_ARR(handler));
        if (count != 2) {
            KLOG(_log, KDebug::KDBG1) << "set_error_handler called with an array sized" << count;
            return;
        }
        kval* first = kovo_hash_index_find(KV_ARR(handler), 0);
        kval* second = kovo_hash_index_find(KV_ARR(handler), 1);
        if (!first) {
            KLOG(_log, KDebug::KDBG1) << "Cannot read first element in set_error_handler array";
            return;
        }
        if (!second) {
            KLOG(_log, KDebug::KDBG1) << "Cannot read second element in set_error_handler array";
            return;
        }
        KVAL_DEREF(first);
        KVAL_DEREF(second);
        QByteArray scope;
        if (KV_IS_OBJECT(first)) {
            kovo_object* object = KV_OBJ(first);
            kovo_string* className = object->handlers && object->handlers->get_class_name
                                         ? object->handlers->get_class_name(object)
                                         : nullptr;
            if (className) {
                scope = QByteArray(KSTR_VAL(className), int(KSTR_LEN(className)));
                kovo_string_release(className);
            }
        } else if (KV_IS_STRING(first)) {
            scope = QByteArray(KV_STRVAL(first), int(KV_STRLEN(first)));
        } else {
            KLOG(_log, KDebug::KDBG1) << "Cannot parameter type for set_error_handler. Received" << int(KV_TYPE(first));
            return;
        }
        if (!KV_IS_STRING(second))
            return;
        setErrorHandlerFunc(scope + "::" + QByteArray(KV_STRVAL(second), int(KV_STRLEN(second))));
        return;
    }
    case KOVO_IS_OBJECT: {
        kovo_function* closure = kovo_get_closure_method_def(handler);
        if (!closure || closure->type != KOVO_USER_FUNCTION || !closure->op_array.filename)
            return; // an invokable object that is no closure: nothing to watch
        const kovo_string* file = closure->op_array.filename;
        setErrorHandlerLambdaFunc(QByteArray(KSTR_VAL(file), int(KSTR_LEN(file))), int(closure->op_array.line_start));
        return;
    }
    default:
        KLOG(_log, KDebug::KDBG2) << "Unknown argument type for 'set_error_handler': " << int(KV_TYPE(handler));
        return;
    }
}

void ReqbarEventHandler::setErrorHandlerFunc(const QByteArray& name)
{
    disconnectCurrentFunc();
    const int p = name.indexOf("::");
    if (p < 1) {
        _currentFuncName = name;
    } else {
        _currentFuncClass = name.left(p);
        if (_currentFuncClass.contains('\\') && !_currentFuncClass.startsWith('\\'))
            _currentFuncClass.prepend('\\');
        _currentFuncName = name.mid(p + 2);
    }
    KEventHooks::getInstance()->addWatchFunction(_currentFuncClass, _currentFuncName, this, nullptr,
                                                 kHookMember(&ReqbarEventHandler::onUserErrorHandlerExited));
}

void ReqbarEventHandler::setErrorHandlerLambdaFunc(const QByteArray& file, int line)
{
    const QByteArray closureName = PHPFunction::getClosureName(file.constData(), line);
    if (_isCurrentFuncLambda && closureName == _currentFuncName)
        return;
    disconnectCurrentFunc();
    _isCurrentFuncLambda = true;
    _currentFuncName = closureName;
    KEventHooks::getInstance()->addWatchFunction(QByteArray(), _currentFuncName, this, nullptr,
                                                 kHookMember(&ReqbarEventHandler::onUserErrorHandlerExited));
}

void ReqbarEventHandler::disconnectCurrentFunc()
{
    if (!_currentFuncName.isEmpty())
        KEventHooks::getInstance()->removeWatchFunction(_currentFuncClass, _currentFuncName);
    _currentFuncClass.clear();
    _currentFuncName.clear();
    _isCurrentFuncLambda = false;
}

void ReqbarEventHandler::onUserErrorHandlerExited(PHPFunction* function)
{
    if (!KReqbarConfigHelper::canCollectErrorsAndWarnings(_log))
        return;
    kval* result = function->getReturnValue();
    if (result) {
        kval* value = result;
        KVAL_DEREF(value);
        if (KV_IS_FALSE(value)) {
            KLOG(_log, KDebug::KDBG3) << "User error handler exited with return value false";
            return;
        }
    }
    kval_wrapper typeHolder, messageHolder, fileHolder, lineHolder;
    kval* type = function->getArgumentAt(0, typeHolder);
    kval* message = function->getArgumentAt(1, messageHolder);
    kval* file = function->getArgumentAt(2, fileHolder);
    kval* line = function->getArgumentAt(3, lineHolder);
    try {
        KReqbar::instance()->addPhpError(type && KV_IS_LONG(type) ? int(KV_LVAL(type)) : 0,
                                         file && KV_IS_STRING(file) ? KVAL_TO_QSTRING(file) : QString(),
                                         line && KV_IS_LONG(line) ? int(KV_LVAL(line)) : 0,
                                         message && KV_IS_STRING(message) ? KVAL_TO_QSTRING(message) : QString(),
                                         ReqbarErrorCollector::errorBacktraceId());
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "ReqbarEventHandler::onUserErrorHandlerExited:" << e.what();
    }
}

void ReqbarEventHandler::onSessionStart(PHPFunction* /*function*/)
{
    if (KReqbar::instance()->isCollectionEnabled())
        collectSuperGlobalData("_SESSION", KReqbar::SAMPLE_START);
}

void ReqbarEventHandler::onSessionWriteClose(PHPFunction* /*function*/)
{
    if (!KReqbar::instance()->isCollectionEnabled())
        return;
    if (PS(session_status) == php_session_active)
        collectSuperGlobalData("_SESSION", KReqbar::SAMPLE_END);
    else
        KLOG(_log, KDebug::KDBG1) << "Will not write session close data - no session active";
}

void ReqbarEventHandler::onFileOpFuncExit(PHPFunction* function)
{
    if (_collectBreakdown && KReqbar::instance()->isCollectionEnabled())
        KReqbar::instance()->currentRequest()->addLocalIOTime(function->getCallInfo().getLastInclusiveElapsed());
}

void ReqbarEventHandler::onNetworkOpFuncExit(PHPFunction* function)
{
    if (_collectBreakdown && KReqbar::instance()->isCollectionEnabled())
        KReqbar::instance()->currentRequest()->addNetworkTime(function->getCallInfo().getLastInclusiveElapsed());
}

QByteArray ReqbarEventHandler::serializeSample(const QByteArray& name, kval* value)
{
    const ReqbarSecretMask secrets = ReqbarSecretMask::forCurrentRequest();
    kval masked;
    KVAL_UNDEF(&masked);
    const bool useMasked = secrets.maskArray(name, value, &masked);
    QByteArray out;
    reqbarSerializeKval(useMasked ? &masked : value, out, true);
    if (!KV_IS_UNDEF(&masked))
        kovo_val_release(&masked);
    return out;
}

void ReqbarEventHandler::collectSuperGlobalData(const char* name, KReqbar::SG_SAMPLING_TYPE sample)
{
    // Only the database keeps samples: a read-only store needs none.
    if (!KReqbar::instance()->keepsRequests())
        return;
    if (strcmp(name, "_SESSION") == 0) {
        collectSessionSuperGlobalData(sample);
        return;
    }
    // The environment holds deployment secrets and is never sampled.
    if (strcmp(name, "_ENV") == 0)
        return;
    KLOG(_log, KDebug::KDBG3) << "ReqbarEventHandler::collectSuperGlobalData collecting" << name;
    kval* value = findGlobal(name);
    if (!value)
        return;
    const QByteArray sampleName(name);
    QByteArray serialized;
    if (sample == KReqbar::SAMPLE_END && strcmp(name, "_COOKIE") == 0 && KV_IS_ARRAY(value)
        && !_cookieChanges.isEmpty()) {
        kval copy;
        KVAL_ARR(&copy, kovo_array_dup(KV_ARR(value)));
        for (auto it = _cookieChanges.constBegin(); it != _cookieChanges.constEnd(); ++it) {
            const QByteArray key = it.key().toUtf8();
            if (it->deleted) {
                kovo_symtable_str_del(KV_ARR(&copy), key.constData(), size_t(key.size()));
            } else {
                kval v;
                KVAL_STRINGL(&v, it->value.constData(), size_t(it->value.size()));
                kovo_symtable_str_update(KV_ARR(&copy), key.constData(), size_t(key.size()), &v);
            }
        }
        serialized = serializeSample(sampleName, &copy);
        kovo_val_release(&copy);
    } else if (KV_IS_ARRAY(value) && kovo_hash_num_elements(KV_ARR(value)) == 0
               && !KOVO_HASH_IS_PROTECTED(KV_ARR(value))) {
        // Most of a request's super-globals are empty: nothing to mask, and
        // the serializer's bytes are known.
        static const QByteArray empty("a:0:{}");
        serialized = empty;
    } else {
        serialized = serializeSample(sampleName, value);
    }
    if (serialized.size() > MaxSuperGlobal) {
        kval error;
        kovo_array_init(&error);
        const QByteArray text = QByteArray(TooLarge) + QByteArray::number(serialized.size());
        kval v;
        KVAL_STRINGL(&v, text.constData(), size_t(text.size()));
        kovo_hash_str_update(KV_ARR(&error), "__KOVO_REQBAR_SERIALIZE_ERROR",
                             strlen("__KOVO_REQBAR_SERIALIZE_ERROR"), &v);
        serialized.clear();
        reqbarSerializeKval(&error, serialized, false);
        kovo_val_release(&error);
    }
    KReqbar::instance()->addSerializedSuperGlobal(sampleName, serialized, sample);
}

QVector<bool> ReqbarEventHandler::admitSessionEntries(const QVector<int>& sizes, qint64 limit)
{
    QVector<int> order(sizes.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sizes[a] < sizes[b]; });
    QVector<bool> admitted(sizes.size(), false);
    qint64 sum = 0;
    for (int i : order) {
        if (sum + sizes[i] > limit)
            continue;
        admitted[i] = true;
        sum += sizes[i];
    }
    return admitted;
}

void ReqbarEventHandler::collectSessionSuperGlobalData(KReqbar::SG_SAMPLING_TYPE sample)
{
    KLOG(_log, KDebug::KDBG3) << "ReqbarEventHandler::collectSessionSuperGlobalData collecting _SESSION";
    kval* session = findGlobal("_SESSION");
    if (!session || !KV_IS_ARRAY(session))
        return;
    const ReqbarSecretMask secrets = ReqbarSecretMask::forCurrentRequest();
    QVector<int> sizes;
    kovo_ulong index;
    kovo_string* key;
    kval* value;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(session), index, key, value) {
        (void)index;
        (void)key;
        QByteArray out;
        reqbarSerializeKval(value, out, true);
        sizes.append(out.size());
    }
    KOVO_HASH_FOREACH_END();
    const QVector<bool> admitted = admitSessionEntries(sizes);

    kval sampleArray;
    kovo_array_init(&sampleArray);
    int position = 0;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(session), index, key, value) {
        const QByteArray name = keyText(key, index);
        kval element;
        if (secrets.isSecretKey("_SESSION", name)) {
            KVAL_STRING(&element, ReqbarSecretMask::MaskText);
        } else if (admitted[position]) {
            kovo_val_copy(&element, value);
        } else {
            const QByteArray text = QByteArray(TooLarge) + QByteArray::number(sizes[position]);
            KVAL_STRINGL(&element, text.constData(), size_t(text.size()));
        }
        kovo_symtable_str_update(KV_ARR(&sampleArray), name.constData(), size_t(name.size()), &element);
        ++position;
    }
    KOVO_HASH_FOREACH_END();
    QByteArray serialized;
    reqbarSerializeKval(&sampleArray, serialized, true);
    kovo_val_release(&sampleArray);
    KReqbar::instance()->addSerializedSuperGlobal("_SESSION", serialized, sample);
}

QByteArray ReqbarEventHandler::cutRawBody(const QByteArray& body)
{
    if (body.size() <= MaxRawBody)
        return body;
    const int cut = int(strlen(CutMarker));
    return body.left(MaxRawBody - cut) + CutMarker;
}

void ReqbarEventHandler::collectHttpRawPostData()
{
    if (!KReqbar::instance()->keepsRequests())
        return;
    const StreamTimer::Suspend notTheApplicationsIo;
    php_stream* input = php_stream_open_wrapper("php://input", "r", REPORT_ERRORS, nullptr);
    if (!input)
        return;
    QByteArray body;
    char block[1024];
    for (;;) {
        const size_t n = php_stream_read(input, block, sizeof block);
        if (n == 0)
            break;
        body.append(block, int(n));
        if (body.size() > MaxRawBody)
            break;
    }
    php_stream_close(input);
    if (body.isEmpty())
        return;
    body = ReqbarSecretMask::forCurrentRequest().maskFormBody(cutRawBody(body));
    KReqbar::instance()->rawPostData().append(maskedText(body, _log));
}

void ReqbarEventHandler::appendHeaderName(QByteArray& out, const char* key, int size)
{
    // The key after "HTTP_", lower case and trimmed; "_" and blanks become
    // "-", and a letter at the start or after a blank or "_" is upper case.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    int begin = size < 5 ? size : 5, end = size;
    while (begin < end && space(key[begin]))
        ++begin;
    while (end > begin && space(key[end - 1]))
        --end;
    const int at = out.size();
    out.resize(at + (end - begin));
    char* to = out.data() + at;
    bool upper = true;
    for (int i = begin; i < end; ++i) {
        char c = key[i];
        const uchar u = uchar(c);
        // Lower case as Latin-1 has it.
        if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7))
            c = char(u + 0x20);
        if (c == '_')
            c = ' ';
        if (upper && c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        upper = c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' ';
        *to++ = c == ' ' ? '-' : c;
    }
}

QByteArray ReqbarEventHandler::headerNameFromServerKey(const QByteArray& key)
{
    QByteArray name;
    appendHeaderName(name, key.constData(), key.size());
    return name;
}

void ReqbarEventHandler::collectRequestHeaders()
{
    if (!KReqbar::instance()->keepsRequests())
        return;
    kval* server = findGlobal("_SERVER");
    if (!server || !KV_IS_ARRAY(server))
        return;
    QByteArray& headers = KReqbar::instance()->requestHeaders();
    kovo_string* key;
    kval* value;
    KOVO_HASH_FOREACH_STR_KEY_VAL(KV_ARR(server), key, value) {
        if (!key || KSTR_LEN(key) < 5 || memcmp(KSTR_VAL(key), "HTTP_", 5) != 0)
            continue;
        kval* v = value;
        KVAL_DEREF(v);
        if (!KV_IS_STRING(v))
            continue;
        // Written straight into the list: the name, then its masked value.
        const int start = headers.size();
        appendHeaderName(headers, KSTR_VAL(key), int(KSTR_LEN(key)));
        const bool secret = ReqbarSecretMask::isSecretHeader(headers.constData() + start, headers.size() - start);
        headers += ": ";
        if (secret)
            headers += ReqbarSecretMask::MaskText;
        else
            headers += maskedText(QByteArray::fromRawData(KV_STRVAL(v), int(KV_STRLEN(v))), _log);
        headers += "\r\n";
    }
    KOVO_HASH_FOREACH_END();
}

void ReqbarEventHandler::cookieChanged(const QString& name, const QString& value, bool deleted)
{
    if (!KReqbar::instance()->isCollectionEnabled())
        return;
    CookieChange change;
    change.deleted = deleted;
    if (!deleted)
        change.value = value.toUtf8();
    _cookieChanges.insert(name, change);
}

void ReqbarEventHandler::reset()
{
    _cookieChanges.clear();
}
