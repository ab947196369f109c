// The save handler "cluster" and the module's request end.

#include "SessionSaveHandler.h"

#include "CompoundKey.h"
#include "KNetworkClient.h"
#include "McConfig.h"
#include "Message.h"
#include "Session.h"
#include "SessionConnection.h"
#include "SessionHost.h"
#include "SessionProtocol.h"
#include "SessionWire.h"
#include "sess_cluster_globals.h"

#include "kovo_engine.h"

#include <cstring>
#include <unistd.h>

namespace {

// A key the engine passes for a session that is gone; never sent.
bool isInvalidKey(const char* key)
{
    return std::strcmp(key, "deleted") == 0 || std::strcmp(key, "empty") == 0;
}

void keepTemporaryKey(const kovo_string* key)
{
    const size_t size = sizeof sess_cluster_globals.temporary_key;
    const size_t length = key->len < size - 1 ? key->len : size - 1;
    std::memcpy(sess_cluster_globals.temporary_key, key->val, length);
    sess_cluster_globals.temporary_key[length] = '\0';
}

void releaseCurrentKey()
{
    if (sess_cluster_globals.currentKey) {
        kovo_string_release(sess_cluster_globals.currentKey);
        sess_cluster_globals.currentKey = nullptr;
    }
}

void releaseEngineId()
{
    if (PS(id)) {
        kovo_string_release(PS(id));
        PS(id) = nullptr;
    }
}

const char* heldKeyText()
{
    return sess_cluster_globals.currentKey ? sess_cluster_globals.currentKey->val : "";
}

// A new compound key around `phpid`, or around a fresh engine id when null;
// null when the engine gives no id.
kovo_string* create_sid(const char* phpid, const _Host* master, const _Host* backup, void** mod_data)
{
    kovo_string* fresh = nullptr;
    if (!phpid) {
        fresh = php_session_create_id(mod_data);
        if (!fresh)
            return nullptr;
        phpid = fresh->val;
    }
    const CompoundKey key(phpid, master, backup, CompoundKey::INITIAL_VERSION);
    if (fresh)
        kovo_string_release(fresh);
    kDebug3(SC) << SC_POSITION << "new session id was created" << key.getKey().data();
    return kovo_string_init(key.getKey().data(), key.getKey().length(), 0);
}

int ps_open_cluster(PS_OPEN_ARGS)
{
    (void)save_path, (void)session_name;
    kDebug3(SC) << SC_POSITION << "requested to open session";
    sess_cluster_globals.session_flushed = 0;
    if (!isConnected())
        establishConnection(false);
    // Open never fails: a missing daemon shows at read.
    *mod_data = isConnected() ? emalloc(8) : nullptr;
    return KOVO_SUCCESS;
}

int ps_close_cluster(PS_CLOSE_ARGS)
{
    if (*mod_data)
        efree(*mod_data);
    *mod_data = nullptr;
    if (isConnected())
        return KOVO_SUCCESS;
    kDebug3(SC) << SC_POSITION << "attempted to close a closed module";
    return KOVO_FAILURE;
}

int ps_read_cluster(PS_READ_ARGS)
{
    (void)maxlifetime;
    if (key)
        kDebug3(SC) << SC_POSITION << "requested to read session" << key->val;
    else
        kDebug3(SC) << SC_POSITION << "requested to read NULL session";
    (void)mod_data;
    if (!isConnected())
        establishConnection(false);
    if (!isConnected())
        return KOVO_FAILURE;
    sess_cluster_globals.startRequest = 1;
    sess_cluster_globals.graceful = 0;
    if (!key)
        return KOVO_FAILURE;
    keepTemporaryKey(key);

    Session* session = nullptr;
    if (isInvalidKey(key->val)) {
        KLOG_EX(278, SC, KDebug::KDBG1) << SC_POSITION << "Request to read an invalid session key[" << key->val << "]";
    } else {
        session = getSession(key->val);
        if (session) {
            const KString& data = session->getData();
            *val = kovo_string_init(data.data() ? data.data() : "", data.length(), 0);
        } else {
            KLOG_EX(263, SC, KDebug::KNOTICE) << SC_POSITION << "failed to read session"
                                              << sess_cluster_globals.temporary_key;
        }
    }
    sess_cluster_globals.new_session = session ? 0 : 1;
    releaseCurrentKey();
    const KString* replied = session ? &session->getKey().getKey() : nullptr;
    if (replied && replied->data()) {
        sess_cluster_globals.currentKey = kovo_string_init(replied->data(), replied->length(), 0);
        Session::deleteSession(session);
        return KOVO_SUCCESS;
    }
    Session::deleteSession(session);
    return KOVO_FAILURE;
}

int ps_write_cluster(PS_WRITE_ARGS)
{
    (void)mod_data, (void)maxlifetime;
    kDebug3(SC) << SC_POSITION << "requested to write session" << (key ? key->val : "");
    sess_cluster_globals.session_flushed = 1;
    if (!isConnected() || !key)
        return KOVO_FAILURE;
    keepTemporaryKey(key);
    Session* session = Session::newSession(key->val, quint32(key->len), val ? val->val : nullptr,
                                           val ? quint32(val->len) : 0);
    if (isInvalidKey(key->val)) {
        Session::deleteSession(session);
        KLOG_EX(279, SC, KDebug::KDBG1) << SC_POSITION << "Request to write an invalid session key [" << key->val
                                        << "]";
        return KOVO_SUCCESS;
    }
    const int rc = putSession(session);
    Session::deleteSession(session);
    sess_cluster_globals.graceful = 1;
    if (rc != 0)
        KLOG_EX(264, SC, KDebug::KNOTICE) << SC_POSITION << "failed to write session ["
                                          << sess_cluster_globals.temporary_key << "]";
    return rc == 0 ? KOVO_SUCCESS : KOVO_FAILURE;
}

int ps_delete_cluster(PS_DESTROY_ARGS)
{
    (void)mod_data;
    kDebug3(SC) << SC_POSITION << "requested to destroy session" << (key ? key->val : "");
    if (!isConnected())
        establishConnection(false);
    if (!isConnected() || !key)
        return KOVO_FAILURE;
    keepTemporaryKey(key);
    const int rc = deleteSession(key->val);
    if (sess_cluster_globals.new_session)
        return KOVO_SUCCESS;
    if (rc != 0)
        KLOG_EX(265, SC, KDebug::KNOTICE) << SC_POSITION << "failed to remove session"
                                          << sess_cluster_globals.temporary_key;
    return rc == 0 ? KOVO_SUCCESS : KOVO_FAILURE;
}

// The daemon alone expires sessions: nothing to collect, which is no failure.
int ps_gc_cluster(PS_GC_ARGS)
{
    (void)mod_data, (void)maxlifetime, (void)nrdels;
    kDebug3(SC) << SC_POSITION << "requested to GC sessions";
    return KOVO_SUCCESS;
}

kovo_string* ps_create_sid_cluster(PS_CREATE_SID_ARGS)
{
    sess_cluster_globals.session_flushed = 0;
    if (sess_cluster_globals.ps_create_sid_nesting_level == 1) {
        KLOG_EX(13, SC, KDebug::KERROR) << SC_POSITION << "PS_CREATE_SID has been called twice" << heldKeyText();
        // The request ends here, the outer creation with it: nothing is in
        // progress any more, so the next creation in this process may run.
        sess_cluster_globals.ps_create_sid_nesting_level = 0;
        kovo_error(E_ERROR, "internal error during session_regenerate_id()");
        return nullptr;
    }
    sess_cluster_globals.ps_create_sid_nesting_level += 1;
    const bool held = sess_cluster_globals.currentKey != nullptr;
    if (held) {
        if (ungetSession(sess_cluster_globals.currentKey->val) != 0)
            KLOG_EX(154, SC, KDebug::KWARNING) << SC_POSITION << "failed to unget session id" << heldKeyText();
        releaseCurrentKey();
    }
    kovo_string* result = create_sid(nullptr, sess_cluster_globals.thisHost, nullptr, mod_data);
    if (!result) {
        sess_cluster_globals.ps_create_sid_nesting_level -= 1;
        return nullptr;
    }
    if (held) {
        Session* session = getSession(result->val, true);
        if (session) {
            const KString& replied = session->getKey().getKey();
            if (replied.data()) {
                kovo_string_release(result);
                result = kovo_string_init(replied.data(), replied.length(), 0);
            }
            Session::deleteSession(session);
        }
    }
    // The engine and the module each hold the key.
    kovo_string_addref(result);
    releaseCurrentKey();
    sess_cluster_globals.currentKey = result;
    sess_cluster_globals.ps_create_sid_nesting_level -= 1;
    return result;
}

// A new id in place of the engine's, sent to the client; false when none came.
bool replaceEngineId(void** mod_data, bool defineSid)
{
    releaseEngineId();
    PS(id) = ps_create_sid_cluster(mod_data);
    if (!PS(id))
        return false;
    PS(send_cookie) = 1;
    if (defineSid)
        PS(define_sid) = 1;
    php_session_reset_id();
    return true;
}

} // namespace

const ps_module ps_sess_cluster = {"cluster",
                                   ps_open_cluster,
                                   ps_close_cluster,
                                   ps_read_cluster,
                                   ps_write_cluster,
                                   ps_delete_cluster,
                                   ps_gc_cluster,
                                   ps_create_sid_cluster,
                                   php_session_validate_sid,
                                   php_session_update_timestamp};

long lockWaitRetryMs(long retryTimeoutMs)
{
    return retryTimeoutMs < 1 ? 1 : (retryTimeoutMs > 1000 ? 1000 : retryTimeoutMs);
}

int lockWaitAttempts(long lockTimeoutMinutes, long retryTimeoutMs)
{
    const long perSecond = 1000 / lockWaitRetryMs(retryTimeoutMs);
    const long minutes = lockTimeoutMinutes < 0 ? 0 : (lockTimeoutMinutes > 10000 ? 10000 : lockTimeoutMinutes);
    const long attempts = perSecond * minutes * 60;
    return attempts < 1 ? 1 : int(attempts);
}

// No Qt object lives in this frame: the first take of a request may end it
// with the engine's fatal error.
Session* getSession(const char* requested, bool freshId)
{
    // The engine's id may be released below while the key is still needed.
    char key[CompoundKey::MAX_KEY_LENGTH + 1];
    const size_t length = qstrnlen(requested, sizeof key - 1);
    std::memcpy(key, requested, length);
    key[length] = '\0';

    McConfig* config = McConfig::instance();
    const long lockTimeout = config->getLockTimeout();
    const long retryMs = lockWaitRetryMs(config->getLockRetryTimeout());
    const int attempts = lockWaitAttempts(lockTimeout, config->getLockRetryTimeout());
    void** mod_data = &PS(mod_data);
    qint32 err = EC_NOTHING;
    for (int i = 0; i < attempts; ++i) {
        Session* session = nullptr;
        if (PS(use_strict_mode) && !freshId) {
            session = takeSessionNonBlocking(key, &err, true);
            if (!session && (err == EC_NOT_FOUND || err == EC_CREATE_NEW_ID)) {
                releaseCurrentKey();
                releaseEngineId();
                PS(id) = ps_create_sid_cluster(mod_data);
                if (!PS(id))
                    return nullptr;
                if (PS(use_cookies))
                    PS(send_cookie) = 1;
                php_session_reset_id();
                session = takeSessionNonBlocking(PS(id)->val, &err, false);
            }
        } else {
            session = takeSessionNonBlocking(key, &err, false);
        }
        if (session)
            return session;
        if (err != EC_LOCKED)
            break;
        kDebug3(SC) << SC_POSITION << "Session was locked. Will wait" << qint64(lockTimeout) << "minute(s) ( time" << i
                    << "of" << attempts << ")";
        kDebug3(SC) << "Sleeping for" << qint64(retryMs) << "msecs";
        ::usleep(useconds_t(retryMs * 1000));
    }
    KLOG_EX(160, SC, KDebug::KWARNING) << SC_POSITION << "Failed to get session. Reason:" << ecToUserMessage(err);
    switch (err) {
    case EC_WRONG_VERSION:
        KLOG_EX(161, SC, KDebug::KWARNING) << SC_POSITION << "Wrong session version:" << key;
        return nullptr;
    case EC_LOCKED:
        KLOG_EX(266, SC, KDebug::KNOTICE) << SC_POSITION << "Session key" << key << "has been locked for over"
                                          << qint64(lockTimeout) << "minute(s). Creating a new session...";
        replaceEngineId(mod_data, true);
        return nullptr;
    case EC_CREATE_NEW_ID:
        replaceEngineId(mod_data, true);
        return nullptr;
    default:
        return nullptr;
    }
}

void fillErrorCodeTexts(QHash<int, QString>& texts)
{
    texts.insert(EC_NOTHING, QStringLiteral("no error"));
    texts.insert(EC_UNKNOWN_ERROR, QStringLiteral("unknown error"));
    texts.insert(EC_INCOMPATIBLE_ID, QStringLiteral("session ID is not in a recognized format"));
    texts.insert(EC_NOT_FOUND, QStringLiteral("can't find requested item in storage"));
    texts.insert(EC_CREATE_NEW_ID, QStringLiteral("session ID is obsolete."));
    texts.insert(EC_LOCKED, QStringLiteral("requested item is locked by another client"));
    texts.insert(EC_CANT_CONNECT_TO_HOST, QStringLiteral("can't connect to the hostname specified in the session ID"));
    texts.insert(EC_WRONG_VERSION, QStringLiteral("wrong session version"));
    texts.insert(EC_STANDBY_MODE, QStringLiteral("SESSD cannot serve sessions in standby mode"));
}

QString ecToUserMessage(int code)
{
    const QHash<int, QString>* texts = sess_cluster_globals.hashEcToUserMessage;
    if (!texts)
        return QString();
    return texts->contains(code) ? texts->value(code) : texts->value(EC_UNKNOWN_ERROR);
}

int km_deactivate_sess_cluster(int, int)
{
    if (!sess_cluster_globals.currentKey)
        return KOVO_SUCCESS;
    if (!sess_cluster_globals.session_flushed && PS(session_status) == php_session_active) {
        sess_cluster_globals.session_flushed = 1;
        kDebug3(SC) << "Calling php session commit func";
        kval function;
        kval result;
        KVAL_STRING(&function, "session_commit");
        KVAL_NULL(&result);
        if (call_user_function_ex(nullptr, nullptr, &function, &result, 0, nullptr, 1, nullptr) != KOVO_SUCCESS)
            KLOG_EX(12, SC, KDebug::KERROR) << SC_POSITION << "Unable to call PHP session_commit function";
        kovo_val_release(&result);
        kovo_val_release(&function);
    }
    if (McConfig::instance()->isEnabled() && isConnected() && !sess_cluster_globals.graceful) {
        const CompoundKey dummy("dummy", sess_cluster_globals.thisHost, nullptr, CompoundKey::INITIAL_VERSION);
        KLOG_EX(447, SC, KDebug::KDBG2) << "RShutdown: session write was not called for key"
                                        << heldKeyText();
        kDebug3(SC) << SC_POSITION << "Improper state at R_SHUTDOWN. sending unlock signal to daemon";
        Session* session = Session::newSession(dummy.getKey().data(), dummy.getKey().length(), nullptr, 0);
        Message* message = Message::newMessage(ID_CLIENT_GOING_DOWN, 0, MP_INTERNAL, session, 0, requestTag());
        sendMessage(message);
        Message::deleteMessage(message);
        Session::deleteSession(session);
        SHUTDOWN(sess_cluster_globals.network_client);
    }
    releaseCurrentKey();
    return KOVO_SUCCESS;
}
