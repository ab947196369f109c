// The PHP functions of the data cache: store, add, fetch, exists, delete and
// clear for each store, and the shared-memory store's info and dumps. None
// raises an exception into the engine; failures are a false result and a
// line in the module's log.

#include "DataCacheFunctions.h"

#include "DataCacheGlobals.h"
#include "DataCacheKey.h"
#include "DataCacheStatistics.h"
#include "KException.h"
#include "KMMapAllocator.h"
#include "KMMapHash.h"
#include "KShmStorage.h"
#include "KStorageManager.h"
#include "KovoServerInfo.h"
#include "NCATaskInserter.h"
#include "kovo_engine.h"

#include <unistd.h>

#include <cstring>

#include <string_view>
#include <vector>

namespace {

// Task types of the node daemon's queue.
const int DataCacheEntryDeleted = 66;
const int DataCacheNSCleared = 69;

// kovo_val_deref, inline: every store and fetch follows its arguments.
inline kval* deref(kval* value)
{
    while (KV_IS_REFERENCE(value))
        value = KV_REFVAL(value);
    return value;
}

// Argument n (from 1) of the call, its reference followed as the
// parameter parser does.
inline kval* argument(kovo_execute_data* execute_data, int n)
{
    kval* arg = KOVO_CALL_ARG(execute_data, n);
    KVAL_DEREF(arg);
    return arg;
}

KDataCacheStatsMessage::eCacheType cacheTypeOf(StorageType type)
{
    return type == TypeDisk ? KDataCacheStatsMessage::kCacheTypeDisk : KDataCacheStatsMessage::kCacheTypeShm;
}

const char* storeWord(StorageType type)
{
    return type == TypeDisk ? "Disk" : "SHM";
}

const char* functionName(StorageType type, const char* operation)
{
    // Shared by all calls: the returned pointer holds until the next call, so a caller must use or
    // copy the text first.
    static QByteArray name;
    name = QByteArray(type == TypeDisk ? "kovo_disk_cache_" : "kovo_shm_cache_") + operation;
    return name.constData();
}

void warn(const QByteArray& text)
{
    KLOG(DC_LOG, KDebug::KWARNING) << text;
}

void wrongParameters(StorageType type, const char* operation, const char* suffix = "")
{
    warn(QByteArray("Wrong parameters passed to ") + functionName(type, operation) + "() function" + suffix);
}

KStorageManager* manager()
{
    return KStorageManager::getInstance();
}

bool isCluster()
{
    // Node id 0, or no server information at all, means a single server. A true result also proves
    // gKovoServerInfo is set, which addNcaTask() relies on.
    return gKovoServerInfo && gKovoServerInfo->getNodeId() != 0;
}

// Asks the node daemon to repeat a delete or clear elsewhere in the cluster. Callers must have
// checked isCluster(), as gKovoServerInfo is dereferenced here. A failure is logged and goes no
// further, because the local operation is already done and its result stands.
void addNcaTask(int taskType, StorageType type, const QStringList& keys, const char* operation)
{
    try {
        NCATaskInserter::addTask(taskType, false, *gKovoServerInfo, dataCacheTaskPayload(type, keys), DC_LOG);
    } catch (const KException& e) {
        KLOG(DC_LOG, KDebug::KERROR) << QByteArray(functionName(type, operation)) + ": failed to add NCA task."
                                     << e.what();
    }
}

// A store's serialized value: the buffer of request memory that the
// request's stores share (request end frees it), or a buffer of its own for a
// store made while another one serializes (from a value's own code). A short
// string, what most stores keep, is written on the stack in the form the
// serializer gives it: no serializer state, no request memory.
smart_str s_serialized = {nullptr, 0};
// True while the shared buffer is being filled. Serializing can run a value's own code, and a
// store made from there must not write into that buffer.
bool s_serializing = false;

// Holds the serialized form of one value for the length of a store. data() points into the
// object's own array, the shared buffer or a private one, so it must not be used after the object
// is gone, nor after another long value has been serialized into the shared buffer.
class SerializedValue
{
public:
    explicit SerializedValue(kval* value)
    {
        const kval* v = deref(value);
        // Short strings return here with _shared still true, so the destructor has nothing to
        // free.
        if (KV_IS_STRING(v) && KV_STRLEN(v) <= ShortString) {
            _length = writeShortString(_short, KV_STRVAL(v), KV_STRLEN(v));
            _data = _short;
            return;
        }
        _shared = !s_serializing;
        _buffer = _shared ? &s_serialized : &_own;
        // Restarts at length 0 but keeps the allocation, so later stores of the request can reuse
        // the memory.
        if (_buffer->s)
            _buffer->s->len = 0;
        s_serializing = true;
        php_serialize_data_t state;
        PHP_VAR_SERIALIZE_INIT(state);
        php_var_serialize(_buffer, value, &state);
        PHP_VAR_SERIALIZE_DESTROY(state);
        // Only the outer serialization clears the flag. If a nested one did, the next nested store
        // would take the shared buffer while the outer value is still being written to it.
        if (_shared)
            s_serializing = false;
        // Without any output the data stays null and the length 0, which isEmpty() reports and the
        // store treats as a failure.
        if (_buffer->s) {
            _data = _buffer->s->val;
            _length = _buffer->s->len;
        }
    }
    ~SerializedValue()
    {
        if (!_shared)
            smart_str_free(&_own);
    }
    // Not copyable: _data may point into this object's own _short, and _own would be freed twice.
    SerializedValue(const SerializedValue&) = delete;
    SerializedValue& operator=(const SerializedValue&) = delete;

    bool isEmpty() const { return _length == 0; }
    char* data() const { return _data; }
    size_t length() const { return _length; }

private:
    static const size_t ShortString = 480;

    // s:<length>:"<bytes>"; as the serializer writes a string.
    __attribute__((noinline)) static size_t writeShortString(char* out, const char* bytes, size_t length)
    {
        // The digit code below writes one hundreds digit and no more, so a larger limit would need
        // another branch.
        static_assert(ShortString < 1000, "three digits at most");
        char* p = out + 2;
        out[0] = 's';
        out[1] = ':';
        // The two digits of n stand at offset 2 * n. Length 137 writes '1' and then the pair at
        // 74, "37"; length 42 takes the pair at 84; a single digit needs no table, so no leading
        // zero appears.
        static const char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                    "8081828384858687888990919293949596979899";
        if (length >= 100) {
            *p++ = char('0' + length / 100);
            std::memcpy(p, pairs + 2 * (length % 100), 2);
            p += 2;
        } else if (length >= 10) {
            std::memcpy(p, pairs + 2 * length, 2);
            p += 2;
        } else {
            *p++ = char('0' + length);
        }
        p[0] = ':';
        p[1] = '"';
        // Copied without escaping: the length says where the string ends, so quotes and NUL bytes
        // may occur in it. "hello" becomes s:5:"hello"; and the returned length is 12.
        std::memcpy(p + 2, bytes, length);
        p += 2 + length;
        p[0] = '"';
        p[1] = ';';
        return size_t(p + 2 - out);
    }

    // True unless the object serialized into _own; it decides what the destructor frees.
    bool _shared = true;
    smart_str _own = {nullptr, 0};
    smart_str* _buffer = nullptr;
    char* _data = nullptr;
    size_t _length = 0;
    // The frame around the bytes takes at most 9: s and a colon, three digits, a colon and a
    // quote, then a quote and a semicolon. A 480-byte string therefore needs 489 of the 496.
    char _short[ShortString + 16];
};

// Rebuilds a value from stored bytes. Null or empty data counts as a failure, and p + length
// bounds the reading, so a cut-off entry makes the unserializer fail rather than run on. The state
// is destroyed on success and failure alike.
bool cacheUnserialize(kval* result, const char* data, size_t length)
{
    if (!data || length == 0)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    // A string (most stored values) needs no unserializer state.
    if (length > 2 && data[0] == 's' && data[1] == ':')
        return php_var_unserialize(result, &p, p + length, nullptr) != 0;
    php_unserialize_data_t state;
    PHP_VAR_UNSERIALIZE_INIT(state);
    const int ok = php_var_unserialize(result, &p, p + length, &state);
    PHP_VAR_UNSERIALIZE_DESTROY(state);
    return ok != 0;
}

// Off for the process once a mapping file was found shortened: the engine
// has logged its one warning and touches no mapping any more.
bool shmSwitchedOff()
{
    const KShmStorage* shm = static_cast<const KShmStorage*>(manager()->getStorage(TypeShm));
    return shm && shm->isDamaged();
}

bool active(StorageType type)
{
    // Asked at every call, as shared memory can be switched off in the middle of a request. The
    // disk store does not depend on that.
    return datacache_globals.pcacheEnabled && !(type == TypeShm && shmSwitchedOff());
}

bool insertBytes(StorageType type, const DataCacheKeyView& k, const SerializedValue& bytes, bool& cacheCleared,
                 long ttl, bool addOnly, long now)
{
    return manager()->insertBytes(type, k.ns, k.key, bytes.data(), bytes.length(), cacheCleared, ttl, addOnly, now);
}

// `now` is the call's one reading of the clock: its expiry, its messages and
// its miss cost all take it.
bool kovo_cache_store(StorageType type, const char* key, size_t keyLength, kval* value, kovo_long ttl, bool addOnly,
                      const TimeVal_t& now)
{
    // Set before the checks, so a request whose stores are all refused still counts as having used
    // the cache.
    wasActiveInRequest = true;
    const DataCacheKeyView k = DataCacheKeyView::parse(key, keyLength);
    // The text can be non-empty and still leave an empty key once the namespace is split off, so
    // both are checked.
    if (keyLength == 0 || k.key.empty()) {
        warn("Key length cannot be zero");
        return false;
    }
    // Looks at the value itself; a resource inside an array is not searched for.
    if (KV_IS_RESOURCE(deref(value))) {
        warn("Variable of type resource is nor serializable and cannot be stored in the cache");
        return false;
    }
    // Must outlive the insert below, which is given a pointer into it.
    const SerializedValue bytes(value);
    bool cacheCleared = false;
    const bool stored = !bytes.isEmpty()
        && insertBytes(type, k, bytes, cacheCleared, long(ttl), addOnly, long(now.tv_sec));
    if (stored) {
        // The namespace is copied into a QByteArray only when statistics need it; the store itself
        // works on the parsed view.
        if (isStatsEnabledInRequest()) {
            const QByteArray ns(k.ns.data(), int(k.ns.size()));
            if (_stats.initNsCounter(type, ns))
                KLOG(DC_LOG, KDebug::KDBG3) << "Initializing" << storeWord(type) << "NS counters for" << ns << "in pid"
                                            << qint64(::getpid());
        }
        kovo_add_dc_stats_message(cacheTypeOf(type), KDataCacheStatsMessage::kStore, 1, key, keyLength, now);
        // The insert reports through cacheCleared that it emptied the store to make room, and that
        // is sent as an event beside the store's own.
        if (cacheCleared)
            kovo_add_dc_stats_message(cacheTypeOf(type), KDataCacheStatsMessage::kCacheClearedShmFull, 1, key,
                                      keyLength, now);
        return true;
    }
    // Damage may have been found by this very insert. The engine has then logged it, so no second
    // line is written.
    if (type == TypeShm && shmSwitchedOff())
        return false;
    warn(manager()->getErrorCode() != 0 ? manager()->getLastError() : QByteArray("Unknown error"));
    return false;
}

void storeFunction(StorageType type, bool addOnly, const char* operation, kovo_execute_data* execute_data,
                   kval* return_value)
{
    if (!active(type))
        RETURN_FALSE;
    const uint32_t count = KOVO_NUM_ARGS();
    if (count != 2 && count != 3)
        KOVO_WRONG_PARAM_COUNT();
    char* key = nullptr;
    size_t keyLength = 0;
    kval* value = nullptr;
    // Stays in force when the call gives no third argument.
    kovo_long ttl = datacache_globals.default_ttl;
    // A string key and a whole-number ttl, as nearly every store passes,
    // are taken as they are; any other form goes through the parser, which
    // converts them or warns.
    kval* keyArg = argument(execute_data, 1);
    kval* ttlArg = count == 3 ? argument(execute_data, 3) : nullptr;
    if (KV_IS_STRING(keyArg) && (!ttlArg || KV_IS_LONG(ttlArg))) {
        key = KV_STRVAL(keyArg);
        keyLength = KV_STRLEN(keyArg);
        value = argument(execute_data, 2);
        if (ttlArg)
            ttl = KV_LVAL(ttlArg);
    } else if (kovo_parse_parameters(count, "sz|l", &key, &keyLength, &value, &ttl) == KOVO_FAILURE) {
        wrongParameters(type, operation);
        RETURN_FALSE;
    }
    TimeVal_t now;
    KTime::getTimestamp(now);
    const bool stored = kovo_cache_store(type, key, keyLength, value, ttl, addOnly, now);
    // Runs after refused stores too, with the same clock reading as the store.
    kovo_report_miss_cost_stat(cacheTypeOf(type), key, keyLength, now);
    RETURN_BOOL(stored);
}

char* valueBytes(StorageType type, const DataCacheKeyView& k, size_t* length, qint64 now)
{
    // Null means a miss or an error, told apart by the manager's error code. A non-null buffer
    // belongs to the store's type and has to be returned through freeResult().
    return manager()->valueBytes(type, k.ns, k.key, length, now);
}

bool kovo_cache_fetch_key(StorageType type, const char* key, size_t keyLength, kval* result, const TimeVal_t& now)
{
    const DataCacheKeyView k = DataCacheKeyView::parse(key, keyLength);
    if (keyLength == 0 || k.key.empty()) {
        warn("Key length cannot be zero");
        return false;
    }
    size_t length = 0;
    char* data = valueBytes(type, k, &length, qint64(now.tv_sec));
    if (isStatsEnabledInRequest()) {
        const QByteArray ns(k.ns.data(), int(k.ns.size()));
        if (data) {
            _stats.initNsCounter(type, ns);
            _stats.incrementHits(type, ns);
        } else if (manager()->getErrorCode() == 0) {
            _stats.incrementMisses(type, ns);
        }
    }
    if (!data) {
        // Plain misses are silent; only an error is logged.
        if (manager()->getErrorCode() != 0)
            warn(manager()->getLastError());
        return false;
    }
    const bool ok = cacheUnserialize(result, data, length);
    // Must follow the unserializing, which reads from the buffer, and precede the check of its
    // result, so that both outcomes give the buffer back.
    manager()->freeResult(type, data);
    if (!ok) {
        warn("Could not unserialize data stored in cache");
        return false;
    }
    return true;
}

// The key argument as one string: a string as it is, another scalar
// converted in place.
kval* keyAsString(kval* key)
{
    key = deref(key);
    // Changes the argument itself, not a copy: the key 42 is the string "42" for whatever reads it
    // later in the call. Callers sort out arrays first.
    if (!KV_IS_STRING(key))
        kovo_convert_to_string(key);
    return key;
}

bool kovo_cache_fetch(StorageType type, kval* key, kval* result, const TimeVal_t& now)
{
    wasActiveInRequest = true;
    kval* k = deref(key);
    if (!KV_IS_ARRAY(k)) {
        k = keyAsString(k);
        return kovo_cache_fetch_key(type, KV_STRVAL(k), KV_STRLEN(k), result, now);
    }
    // An array of keys yields an array of the entries found. Missing keys are simply absent, so
    // even a fetch that finds nothing succeeds with an empty array; what fails the call is an
    // element that is not a string.
    kovo_array_init(result);
    kval* element;
    bool ok = true;
    KOVO_HASH_FOREACH_VAL(KV_ARR(k), element)
    {
        kval* e = deref(element);
        if (!KV_IS_STRING(e)) {
            warn("Function expects key to be a string or an array of strings");
            ok = false;
            break;
        }
        kval found;
        KVAL_UNDEF(&found);
        if (kovo_cache_fetch_key(type, KV_STRVAL(e), KV_STRLEN(e), &found, now)) {
            // A key listed twice is fetched twice; the first value stays and the second is
            // released, since nothing else owns it.
            if (kovo_hash_str_exists(KV_ARR(result), KV_STRVAL(e), KV_STRLEN(e)))
                kovo_val_release(&found);
            else
                kovo_hash_str_update(KV_ARR(result), KV_STRVAL(e), KV_STRLEN(e), &found);
        }
    }
    KOVO_HASH_FOREACH_END();
    // Entries collected before the bad element are released with the array, and the result is
    // reset so that the caller holds no pointer to freed memory.
    if (!ok) {
        kovo_val_release(result);
        KVAL_UNDEF(result);
    }
    return ok;
}

// The key text of a fetch's statistics and callback path: the string key,
// or empty for an array of keys.
std::string_view fetchKeyText(kval* key)
{
    kval* k = deref(key);
    // An array of keys gives an empty key text, not a missing one.
    return KV_IS_STRING(k) ? std::string_view(KV_STRVAL(k), KV_STRLEN(k)) : std::string_view("", 0);
}

// Calls the create callback with the elements of arguments as its parameters, or with none when
// arguments is null. A non-null arguments must be an array, which fetchFunction() has checked. The
// result stays undefined if the call failed; otherwise the caller owns it and must release it.
void call_php_create_entry_callback(kval* callback, kval* arguments, kval* result)
{
    std::vector<kval> params;
    if (arguments) {
        kval* a = deref(arguments);
        kval* element;
        KOVO_HASH_FOREACH_VAL(KV_ARR(a), element)
        {
            kval copy;
            // The callback gets copies of its own, so the array may change or go away during the
            // call. They are released after it whatever the outcome.
            kovo_val_copy(&copy, deref(element));
            params.push_back(copy);
        }
        KOVO_HASH_FOREACH_END();
    }
    KVAL_UNDEF(result);
    // A failed call may still have left a value behind; it is dropped so that undefined remains
    // the one sign of failure.
    if (_call_user_function_ex(nullptr, callback, result, uint32_t(params.size()), params.data(), 1) != KOVO_SUCCESS
        && !KV_IS_UNDEF(result)) {
        kovo_val_release(result);
        KVAL_UNDEF(result);
    }
    for (kval& p : params)
        kovo_val_release(&p);
}

// Looks up the key and, on a miss with a callback, creates the value, stores it and reads it back.
// The callback and its arguments are checked before the lookup, so a wrong one gives false even
// when the entry exists. A request without a callback ends at the miss.
void fetchFunction(StorageType type, kovo_execute_data* execute_data, kval* return_value)
{
    if (!active(type))
        RETURN_FALSE;
    const uint32_t count = KOVO_NUM_ARGS();
    if (count < 1)
        KOVO_WRONG_PARAM_COUNT();
    kval* key = nullptr;
    kval* callback = nullptr;
    kval* arguments = nullptr;
    if (count <= 3) {
        // "z|zz" takes any value: the arguments as they are, without the
        // parser's walk over its specifiers (every fetch comes here).
        key = argument(execute_data, 1);
        callback = count >= 2 ? argument(execute_data, 2) : nullptr;
        arguments = count >= 3 ? argument(execute_data, 3) : nullptr;
    } else if (kovo_parse_parameters(count, "z|zz", &key, &callback, &arguments) == KOVO_FAILURE) {
        wrongParameters(type, "fetch");
        RETURN_FALSE;
    }
    // This check does not call anything; it only asks whether the value could be called.
    if (callback && !kovo_is_callable(callback, 0, nullptr)) {
        wrongParameters(type, "fetch", ": invalid create callback");
        RETURN_FALSE;
    }
    if (arguments && !KV_IS_ARRAY(deref(arguments))) {
        wrongParameters(type, "fetch", " (3rd argument): expected array");
        RETURN_FALSE;
    }
    const KDataCacheStatsMessage::eCacheType cacheType = cacheTypeOf(type);
    TimeVal_t now;
    KTime::getTimestamp(now);
    kval result;
    KVAL_UNDEF(&result);
    const bool found = kovo_cache_fetch(type, key, &result, now);
    // Has to be read after the fetch, which turned a scalar key into a string in place: for the
    // key 42 this is "42", but read earlier it would be empty.
    const std::string_view keyText = fetchKeyText(key);
    if (found) {
        // An array of keys counts as one hit with an empty key text, however many entries were
        // found. The result's ownership then passes to return_value, so it is not released here.
        kovo_add_dc_stats_message(cacheType, KDataCacheStatsMessage::kHit, 1, keyText.data(), keyText.size(), now);
        *return_value = result;
        return;
    }
    kovo_add_dc_stats_message(cacheType, KDataCacheStatsMessage::kMiss, 1, keyText.data(), keyText.size(), now);
    if (!callback)
        RETURN_FALSE;

    KTime stopwatch;
    // Runs until the second read is done, so the reported miss cost covers the callback, the store
    // and that read.
    stopwatch.start();
    kval created;
    call_php_create_entry_callback(callback, arguments, &created);
    // Nothing was created, so there is nothing to release or store.
    if (KV_IS_UNDEF(&created))
        RETURN_FALSE;
    // The callback took its time: the store and the second read are later.
    KTime::getTimestamp(now);
    // Stores under the key text with the default lifetime, replacing an entry written meanwhile.
    // An array of keys that failed has an empty key text, which the store refuses, so the created
    // value is then dropped with a warning.
    const bool stored = kovo_cache_store(type, keyText.data(), keyText.size(), &created,
                                         datacache_globals.default_ttl, false, now);
    // The cache has its serialized form by now; the value is not needed whether or not the store
    // succeeded.
    kovo_val_release(&created);
    if (!stored) {
        warn("Failed to insert entry");
        RETURN_FALSE;
    }
    kval again;
    KVAL_UNDEF(&again);
    // The caller gets what the cache now holds, not the callback's own value, so the first fetch
    // returns the same serialized and rebuilt form as later hits.
    if (kovo_cache_fetch_key(type, keyText.data(), keyText.size(), &again, now)) {
        const qint64 elapsed = stopwatch.stop();
        if (datacache_globals.enable_statistics)
            kovo_add_dc_stats_message(cacheType, KDataCacheStatsMessage::kMissCost, elapsed / 1000,
                                      keyText.data(), keyText.size(), now);
        *return_value = again;
        return;
    }
    // The entry was stored but could not be read back; this is a second miss for the same call.
    kovo_add_dc_stats_message(cacheType, KDataCacheStatsMessage::kMiss, 1, keyText.data(), keyText.size(), now);
    RETURN_FALSE;
}

void existsFunction(StorageType type, kovo_execute_data* execute_data, kval* return_value)
{
    if (!active(type))
        RETURN_FALSE;
    const uint32_t count = KOVO_NUM_ARGS();
    if (count != 1)
        KOVO_WRONG_PARAM_COUNT();
    kval* key = nullptr;
    if (kovo_parse_parameters(count, "z", &key) == KOVO_FAILURE) {
        wrongParameters(type, "exists");
        RETURN_FALSE;
    }
    // Keys that are not strings are taken as their string form, as fetch does.
    kval* k = deref(key);
    // An array would otherwise reach the conversion to a string below; here it gives false without
    // a warning.
    if (KV_IS_ARRAY(k))
        RETURN_FALSE;
    k = keyAsString(k);
    const DataCacheKey parsed = DataCacheKey::parse(KV_STRVAL(k), KV_STRLEN(k));
    if (KV_STRLEN(k) == 0 || parsed.key.isEmpty()) {
        warn("Key length cannot be zero");
        RETURN_FALSE;
    }
    RETURN_BOOL(manager()->contains(type, parsed.ns, parsed.key, true));
}

bool kovo_cache_delete_key(StorageType type, const char* key, size_t keyLength)
{
    const DataCacheKey k = DataCacheKey::parse(key, keyLength);
    if (keyLength == 0 || k.key.isEmpty()) {
        warn("Key length cannot be zero");
        return false;
    }
    const bool removed = manager()->remove(type, k.ns, k.key);
    // Carries no key, and is sent whether or not an entry was removed.
    kovo_add_dc_stats_message(cacheTypeOf(type), KDataCacheStatsMessage::kCacheCleared, 1, nullptr, 0);
    return removed;
}

bool kovo_cache_delete(StorageType type, kval* key)
{
    kval* k = deref(key);
    if (!KV_IS_ARRAY(k)) {
        k = keyAsString(k);
        return kovo_cache_delete_key(type, KV_STRVAL(k), KV_STRLEN(k));
    }
    // One key that fails makes the result false, but the remaining keys are still tried. An
    // element that is not a string ends the loop, and the deletions made before it stand.
    bool all = true;
    kval* element;
    KOVO_HASH_FOREACH_VAL(KV_ARR(k), element)
    {
        kval* e = deref(element);
        if (!KV_IS_STRING(e)) {
            warn("Function expects key to be a string or an array of strings");
            all = false;
            break;
        }
        if (!kovo_cache_delete_key(type, KV_STRVAL(e), KV_STRLEN(e)))
            all = false;
    }
    KOVO_HASH_FOREACH_END();
    return all;
}

// Builds the key list for the cluster task. It relies on running after kovo_cache_delete(), which
// has already turned a scalar key into a string; other kinds of value give an empty list. Latin-1
// maps each byte to one character, so key bytes above 127 survive.
QStringList kval_key_to_string_list(kval* key)
{
    QStringList out;
    kval* k = deref(key);
    if (KV_IS_STRING(k)) {
        out << QString::fromLatin1(DataCacheKey::untilNul(KV_STRVAL(k), KV_STRLEN(k)));
    } else if (KV_IS_ARRAY(k)) {
        kval* element;
        KOVO_HASH_FOREACH_VAL(KV_ARR(k), element)
        {
            kval* e = deref(element);
            if (KV_IS_STRING(e))
                out << QString::fromLatin1(DataCacheKey::untilNul(KV_STRVAL(e), KV_STRLEN(e)));
        }
        KOVO_HASH_FOREACH_END();
    }
    return out;
}

void deleteFunction(StorageType type, kovo_execute_data* execute_data, kval* return_value)
{
    // With the cache off there is nothing to delete, so this reports success, unlike store and
    // fetch.
    if (!active(type))
        RETURN_TRUE;
    const uint32_t count = KOVO_NUM_ARGS();
    if (count < 1)
        KOVO_WRONG_PARAM_COUNT();
    kval* key = nullptr;
    // Cluster-wide unless the second argument turns it off.
    kovo_bool cluster = 1;
    if (kovo_parse_parameters(count, "z|b", &key, &cluster) == KOVO_FAILURE) {
        wrongParameters(type, "delete");
        RETURN_FALSE;
    }
    // A failed local delete ends the call here, so no task is queued for the cluster, not even for
    // keys of the array that were removed.
    if (!kovo_cache_delete(type, key))
        RETURN_FALSE;
    if (isCluster() && cluster)
        addNcaTask(DataCacheEntryDeleted, type, kval_key_to_string_list(key), "delete");
    RETURN_TRUE;
}

void clearFunction(StorageType type, kovo_execute_data* execute_data, kval* return_value)
{
    if (!active(type)) {
        // The inactive answer differs by store: true for disk, false for shared memory.
        if (type == TypeDisk)
            RETURN_TRUE;
        RETURN_FALSE;
    }
    const uint32_t count = KOVO_NUM_ARGS();
    if (count > 2)
        KOVO_WRONG_PARAM_COUNT();
    char* ns = nullptr;
    size_t nsLength = 0;
    kovo_bool cluster = 1;
    if (kovo_parse_parameters(count, "|sb", &ns, &nsLength, &cluster) == KOVO_FAILURE) {
        wrongParameters(type, "clear", type == TypeShm ? "." : "");
        RETURN_FALSE;
    }
    // Cut at the first NUL. Without the argument the name is null, and the clear is then asked for
    // with that cleaned empty name.
    const QByteArray name = ns ? DataCacheKey::untilNul(ns, nsLength) : QByteArray();
    bool cleared = manager()->clear(type, DataCacheKey::cleanNamespace(name));
    if (cleared)
        kovo_add_dc_stats_message(cacheTypeOf(type), KDataCacheStatsMessage::kCacheCleared, 1, nullptr, 0);
    else
        warn(manager()->getLastError());
    // Copies the name out of functionName()'s static buffer, so the lines below do not depend on
    // it.
    const QByteArray prefix = QByteArray(functionName(type, "clear")) + ": ";
    KLOG(DC_LOG, KDebug::KDBG3) << prefix + "kovo_cache_clear returned:" << (cleared ? "true" : "false");
    KLOG(DC_LOG, KDebug::KDBG3) << prefix + "clusterDelete argument is set to:" << int(cluster ? 1 : 0);
    KLOG(DC_LOG, KDebug::KDBG3) << prefix + "kovo_is_cluster() returned:" << (isCluster() ? "true" : "false");
    // Queued whatever the local result was, unlike a delete, which stops at a local failure.
    if (cluster && isCluster()) {
        QStringList keys;
        // An omitted namespace sends an empty list, while an empty string passed explicitly sends
        // a list with one empty name.
        if (ns)
            keys << QString::fromLatin1(name);
        addNcaTask(DataCacheNSCleared, type, keys, "clear");
    }
    RETURN_BOOL(cleared);
}

KShmStorage* kovo_get_ShmStorage()
{
    // Null when there is no shared-memory storage or it is of another class, so the caller has to
    // check.
    return dynamic_cast<KShmStorage*>(manager()->getStorage(TypeShm));
}

// The dump of a key's entry, or of a namespace (cleaned as a key's is).
void dumpFunction(const char* operation, bool ofNamespace, kovo_execute_data* execute_data, kval* return_value)
{
    if (!active(TypeShm))
        RETURN_FALSE;
    const uint32_t count = KOVO_NUM_ARGS();
    if (count != 1)
        KOVO_WRONG_PARAM_COUNT();
    char* text = nullptr;
    size_t length = 0;
    if (kovo_parse_parameters(count, "s", &text, &length) == KOVO_FAILURE) {
        wrongParameters(TypeShm, operation);
        RETURN_FALSE;
    }
    const QByteArray name = DataCacheKey::untilNul(text, length);
    // A namespace is cleaned before the lookup; a key is passed on whole, with its namespace part
    // still in it.
    const QByteArray bytes = (ofNamespace ? manager()->shmDumpHash(DataCacheKey::cleanNamespace(name))
                                          : manager()->shmDumpKeyInfo(name))
                                 .toLocal8Bit();
    RETURN_STRINGL(bytes.constData(), size_t(bytes.size()));
}

} // namespace

void kovo_datacache_functions_request_start()
{
    // Request memory of an earlier request is gone whatever its end did.
    s_serialized = smart_str{nullptr, 0};
    s_serializing = false;
}

void kovo_datacache_functions_request_end()
{
    // Must run while request memory is still alive. The handler at request start merely forgets
    // the pointer, because by then the memory behind it no longer exists.
    smart_str_free(&s_serialized);
    s_serializing = false;
}

// The functions from here to the clear pair only choose the store, the add mode and the name used
// in log lines; the shared functions above do the work and set return_value.
KIF_FUNCTION(kovo_shm_cache_store)
{
    storeFunction(TypeShm, false, "store", execute_data, return_value);
}

KIF_FUNCTION(kovo_shm_cache_add)
{
    // An add takes the same path as a store; the true is what asks the storage manager for
    // add-only behaviour.
    storeFunction(TypeShm, true, "add", execute_data, return_value);
}

KIF_FUNCTION(kovo_disk_cache_store)
{
    storeFunction(TypeDisk, false, "store", execute_data, return_value);
}

KIF_FUNCTION(kovo_disk_cache_add)
{
    storeFunction(TypeDisk, true, "add", execute_data, return_value);
}

KIF_FUNCTION(kovo_shm_cache_fetch)
{
    fetchFunction(TypeShm, execute_data, return_value);
}

KIF_FUNCTION(kovo_disk_cache_fetch)
{
    fetchFunction(TypeDisk, execute_data, return_value);
}

KIF_FUNCTION(kovo_shm_cache_exists)
{
    existsFunction(TypeShm, execute_data, return_value);
}

KIF_FUNCTION(kovo_disk_cache_exists)
{
    existsFunction(TypeDisk, execute_data, return_value);
}

KIF_FUNCTION(kovo_shm_cache_delete)
{
    deleteFunction(TypeShm, execute_data, return_value);
}

KIF_FUNCTION(kovo_disk_cache_delete)
{
    deleteFunction(TypeDisk, execute_data, return_value);
}

KIF_FUNCTION(kovo_shm_cache_clear)
{
    clearFunction(TypeShm, execute_data, return_value);
}

KIF_FUNCTION(kovo_disk_cache_clear)
{
    clearFunction(TypeDisk, execute_data, return_value);
}

KIF_FUNCTION(kovo_shm_cache_info)
{
    kovo_array_init(return_value);
    kovo_add_assoc_bool(return_value, "cache_enabled", active(TypeShm));
    // Gives the same keys as the active case, with zeros and an empty list, so a script can read
    // the fields without checking cache_enabled first.
    if (!active(TypeShm)) {
        kovo_add_assoc_bool(return_value, "cache_full", 0);
        kovo_add_assoc_long(return_value, "memory_total", 0);
        kovo_add_assoc_long(return_value, "memory_used", 0);
        kovo_add_assoc_long(return_value, "items_total", 0);
        kval empty;
        kovo_array_init(&empty);
        kovo_add_assoc_kval(return_value, "namespaces", &empty);
        return;
    }
    // Loaded before the map is read below, so that the report covers the namespaces the storage
    // knows after loading. A storage that does not exist is skipped.
    for (StorageType type : {TypeShm, TypeDisk})
        if (KStorage* storage = manager()->getStorage(type))
            storage->loadNameSpaces(DC_LOG);
    KShmStorage* shm = kovo_get_ShmStorage();
    if (!shm) {
        warn("NULL memory cache pointer.");
        // The array begun above is released first, because the false result overwrites the only
        // reference to it.
        kovo_val_release(return_value);
        RETURN_FALSE;
    }
    kval list;
    kovo_array_init(&list);
    kovo_long total = 0;
    kovo_long used = 0;
    kovo_long items = 0;
    const QMap<QByteArray, KMMapHash*>& spaces = shm->getNameSpaces();
    for (auto it = spaces.constBegin(); it != spaces.constEnd(); ++it) {
        const KMMapHash* hash = it.value();
        kval entry;
        kovo_array_init(&entry);
        kovo_add_assoc_stringl(&entry, "name", it.key().constData(), size_t(it.key().size()));
        kovo_add_assoc_long(&entry, "memory", kovo_long(hash->memUsage()));
        kovo_add_assoc_long(&entry, "items", kovo_long(hash->getEntriesCount()));
        // The list takes over the entry, so it is not released here.
        kovo_add_next_index_kval(&list, &entry);
        // The total comes from the size of each namespace's allocator and the used figure from its
        // hash, summed over all namespaces of the shared-memory store.
        total += kovo_long(hash->getAllocator().memSize());
        used += kovo_long(hash->memUsage());
        items += kovo_long(hash->getEntriesCount());
    }
    // Full means that every namespace's memory is used up together: totals of 2000 with 1900 used
    // are not full. The first test keeps a store without namespaces, 0 of 0, from being reported
    // as full.
    kovo_add_assoc_bool(return_value, "cache_full", total > 0 && total == used);
    kovo_add_assoc_long(return_value, "memory_total", total);
    kovo_add_assoc_long(return_value, "memory_used", used);
    kovo_add_assoc_long(return_value, "items_total", items);
    kovo_add_assoc_kval(return_value, "namespaces", &list);
}

KIF_FUNCTION(kovo_shm_cache_dump_key_info)
{
    dumpFunction("dump_key_info", false, execute_data, return_value);
}

KIF_FUNCTION(kovo_shm_cache_dump_ns)
{
    dumpFunction("dump_ns", true, execute_data, return_value);
}

// The table through which the engine learns of these functions; one defined above but not listed
// here cannot be called from a script. The end entry must stay last, as it stops the engine's
// walk.
const kovo_function_entry datacache_functions[] = {
    KOVO_FE(kovo_shm_cache_store, nullptr)
    KOVO_FE(kovo_shm_cache_add, nullptr)
    KOVO_FE(kovo_shm_cache_dump_key_info, nullptr)
    KOVO_FE(kovo_shm_cache_dump_ns, nullptr)
    KOVO_FE(kovo_shm_cache_fetch, nullptr)
    KOVO_FE(kovo_shm_cache_exists, nullptr)
    KOVO_FE(kovo_shm_cache_delete, nullptr)
    KOVO_FE(kovo_shm_cache_clear, nullptr)
    KOVO_FE(kovo_shm_cache_info, nullptr)
    KOVO_FE(kovo_disk_cache_store, nullptr)
    KOVO_FE(kovo_disk_cache_add, nullptr)
    KOVO_FE(kovo_disk_cache_fetch, nullptr)
    KOVO_FE(kovo_disk_cache_exists, nullptr)
    KOVO_FE(kovo_disk_cache_delete, nullptr)
    KOVO_FE(kovo_disk_cache_clear, nullptr)
    KOVO_FE_END
};
