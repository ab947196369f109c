// Making the daemon connection, its handshake, and the request/reply
// exchange with the high-availability retry and the session-id update.

#include "SessionConnection.h"

#include "CompoundKey.h"
#include "KAuthChapT.h"
#include "KException.h"
#include "KMessageBuffer.h"
#include "KNetworkClient.h"
#include "KSHA256.h"
#include "McConfig.h"
#include "Message.h"
#include "Session.h"
#include "SessionHost.h"
#include "SessionProtocol.h"
#include "SessionWire.h"
#include "sess_cluster_globals.h"

#include "kovo_engine.h"
#include "kovo_session.h"

#include <QtCore/QtEndian>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

bool isConnected()
{
    return sess_cluster_globals.network_client && sess_cluster_globals.network_client->connected();
}

bool haEnabled()
{
    return sesscluster_globals.ha_enabled;
}

qint32 requestTag()
{
    // Unsigned: a number near the generator's top plus the pid wraps round.
    return qint32(quint32(std::rand()) + quint32(::getpid()));
}

void establishConnection(bool quickConnect)
{
    KNetworkClient* client = sess_cluster_globals.network_client;
    if (!client)
        return;
    const int retries = quickConnect ? 1 : 5;
    for (int i = 0;; ++i) {
        McConfig* config = McConfig::instance();
        // A daemon that let the request's deadline run out gets no further
        // attempt in this request: each would wait for it again.
        const bool timedOut = client->deadlineExpired();
        if (!timedOut) {
            if (config->useUnixSockets()) {
                const QByteArray path = config->getResolvedUnixSocketPath();
                connectToPeer(path.constData(), sess_cluster_globals.thisHost);
            } else {
                connectToPeerTcp(config->getSessdTcpPort(), sess_cluster_globals.thisHost);
            }
        }
        sess_cluster_globals.connected = isConnected() ? 1 : 0;
        if (isConnected()) {
            client->resetDeadline();
            return;
        }
        // No pause that would outlast the deadline.
        const qint64 left = client->deadlineRemaining();
        if (timedOut || retries - i <= 1 || (left >= 0 && left < 1000)) {
            const QByteArray where = config->useUnixSockets()
                ? config->getResolvedUnixSocketPath()
                : "127.0.0.1:" + QByteArray::number(config->getSessdTcpPort());
            KLOG_EX(18, SC, KDebug::KERROR) << "failed to connect to daemon at" << where << ". bailing out.";
            return;
        }
        ::sleep(1);
    }
}

void connectToPeerTcp(quint32 port, _Host* myHost)
{
    KNetworkClient* client = sess_cluster_globals.network_client;
    try {
        client->connect("127.0.0.1", quint16(port));
        kDebug3(SC) << SC_POSITION << "connection succeeded...";
        if (!handshake(sessionHandshakePassword(), myHost))
            SHUTDOWN(client);
    } catch (const KException& e) {
        KLOG_EX(158, SC, KDebug::KWARNING) << SC_POSITION << "connect failed:" << e.what();
        SHUTDOWN(client);
    }
}

void connectToPeer(const char* socketFile, _Host* myHost)
{
    KNetworkClient* client = sess_cluster_globals.network_client;
    kDebug3(SC) << "trying to connect to" << socketFile;
    try {
        client->connect(socketFile);
        kDebug3(SC) << SC_POSITION << "connection succeeded.";
        if (!handshake(sessionHandshakePassword(), myHost))
            SHUTDOWN(client);
    } catch (const KException& e) {
        KLOG_EX(159, SC, KDebug::KWARNING) << SC_POSITION << "connect failed to" << socketFile << e.what();
        SHUTDOWN(client);
    }
}

bool handshake(const QByteArray& password, _Host* feedHost)
{
    KNetworkClient* client = sess_cluster_globals.network_client;
    char word[4];
    client->receiveBuffer(word, sizeof word);
    const quint32 challengeLength = qFromBigEndian<quint32>(word);
    // A daemon announcing more than any challenge can be is not one to trust.
    if (challengeLength > MAX_CHALLENGE_LENGTH) {
        KLOG_EX(14, SC, KDebug::KERROR) << "failed to handshake with daemon (authentication failure)";
        return false;
    }
    QByteArray challenge(int(challengeLength), Qt::Uninitialized);
    if (challengeLength > 0)
        client->receiveBuffer(challenge.data(), challengeLength);

    KAuthChapT<KSHA256> chap(KAuthChapT<KSHA256>::Single, QByteArray(), password, SESSION_CLUSTERING_PROTOCOL_NAME);
    const QByteArray response = chap.nextState(challenge);
    if (response.isEmpty()) {
        KLOG_EX(14, SC, KDebug::KERROR) << "failed to handshake with daemon (authentication failure)";
        return false;
    }
    QByteArray out(8, Qt::Uninitialized);
    qToBigEndian(quint32(response.size()), out.data());
    qToBigEndian(qint32(_c2d_id), out.data() + 4);
    out += response;
    kDebug3(SC) << "Handshake: Writing" << "with size" << out.size();
    client->sendBuffer(out.constData(), quint64(out.size()));

    KMessageBuffer record(SESSION_CLUSTERING_PROTOCOL_NAME, true, true);
    record.addField("daemon_protocol", 4);
    record.addField("ip", 4);
    record.addField("port", 4);
    client->receiveBuffer(record.dataWithDigest(), quint64(record.sizeWithDigest()));
    kDebug3(SC) << SC_POSITION << "KBuffer is received";
    if (!record.verifyDigest()) {
        KLOG_EX(15, SC, KDebug::KERROR) << "failed to handshake with daemon (wrong digest)";
        return false;
    }
    feedHost->ip = record.getField32("ip");
    feedHost->port = record.getField32("port");
    kDebug3(SC) << SC_POSITION << "Handshake finished successfully";
    const qint32 id = record.getField32("daemon_protocol");
    if (!is_id_compatible(id)) {
        KLOG_EX(16, SC, KDebug::KERROR)
            << QStringLiteral("failed to handshake with daemon: unsupported protocol id %1 (regular protocol id: %2, "
                              "ha protocol id: %3, ha enabled: %4)")
                   .arg(id)
                   .arg(8)
                   .arg(263)
                   .arg(haEnabled() ? "true" : "false");
        return false;
    }
    return true;
}

// No Qt object lives in these frames: sendMessage may end the request with
// the engine's fatal error, which jumps over them.
int genericSendReceive(qint32 s_msgID, const char* s_sessionKey, Session* s_session, Session** r_session,
                       qint32* error_code, qint32 s_properties, qint32* r_properties)
{
    Session* own = nullptr;
    Session* toSend = s_session;
    if (s_sessionKey) {
        const KString* data = s_session ? &s_session->getData() : nullptr;
        own = Session::newSession(s_sessionKey, quint32(std::strlen(s_sessionKey)), data ? data->data() : nullptr,
                                  data ? data->length() : 0);
        toSend = own;
    }
    Message::initPrivateHashes();
    Message* request = Message::newMessage(s_msgID, 0, s_properties, toSend, 0, requestTag());
    const int sent = sendMessage(request);
    Message::deleteMessage(request);
    Session::deleteSession(own);

    Message* reply = sent == 0 ? receiveMessage() : nullptr;
    if (!reply) {
        if (error_code)
            *error_code = EC_CANT_CONNECT_TO_HOST;
        return -1;
    }
    if (r_session)
        *r_session = reply->getSession();
    else
        Session::deleteSession(reply->getSession());
    if (r_properties)
        *r_properties = reply->getProperties();
    if (error_code)
        *error_code = reply->getData();
    const bool ok = reply->is(ID_OK);
    Message::deleteMessage(reply);
    return ok ? 0 : -1;
}

namespace {

// The engine's session id becomes the key the daemon handed back.
int updateSessionId(Session* replied)
{
    if (!replied || !replied->getKey().getKey().data())
        return -1;
    const KString& key = replied->getKey().getKey();
    if (PS(id))
        kovo_string_release(PS(id));
    PS(id) = kovo_string_init(key.data(), key.length(), 0);
    PS(send_cookie) = 1;
    PS(define_sid) = 1;
    php_session_reset_id();
    return 0;
}

} // namespace

int genericSendReceiveWrapper(qint32 s_msgID, const char* s_sessionKey, Session* s_session, Session** r_session,
                              qint32* error_code, qint32 s_properties)
{
    qint32 properties = 0;
    int rc = genericSendReceive(s_msgID, s_sessionKey, s_session, r_session, error_code, s_properties, &properties);
    if (rc == 0) {
        if (!r_session || !(properties & MP_UPDATE_ID))
            return 0;
        kDebug3(SC) << SC_POSITION << "received MP_UPDATE_ID";
        return updateSessionId(*r_session);
    }
    if (!haEnabled() || rc != -1)
        return rc;
    if (!(properties & MP_MASTER_FAILED_RETRY))
        return -1;
    kDebug3(SC) << SC_POSITION << "received MP_MASTER_FAILED_RETRY";
    // The first reply's session is of no use any more.
    if (r_session && *r_session) {
        Session::deleteSession(*r_session);
        *r_session = nullptr;
    }
    properties = 0;
    rc = genericSendReceive(s_msgID, s_sessionKey, s_session, r_session, error_code,
                            s_properties | MP_MASTER_FAILED_RETRY, &properties);
    if (rc != 0)
        return rc;
    if (!r_session || !(properties & MP_UPDATE_ID))
        return 0;
    kDebug3(SC) << SC_POSITION << "received MP_UPDATE_ID";
    return updateSessionId(*r_session);
}

Session* takeSessionNonBlocking(const char* key, qint32* errorCode, bool strict)
{
    Session* taken = nullptr;
    const int rc = genericSendReceiveWrapper(strict ? ID_TAKE_SESSION_STRICT : ID_TAKE_SESSION, key, nullptr, &taken,
                                             errorCode, 0);
    if (rc != 0) {
        Session::deleteSession(taken);
        return nullptr;
    }
    return taken;
}

int ungetSession(const char* key)
{
    return genericSendReceive(ID_UNTAKE_SESSION, key, nullptr, nullptr, nullptr, 0, nullptr);
}

int putSession(Session* session)
{
    return genericSendReceive(ID_PUT_SESSION, nullptr, session, nullptr, nullptr, 0, nullptr);
}

int deleteSession(const char* key)
{
    return genericSendReceive(ID_DEL_SESSION, key, nullptr, nullptr, nullptr, 0, nullptr);
}

int fetchStats(char** target)
{
    const CompoundKey key("dummy", sess_cluster_globals.thisHost, nullptr, CompoundKey::INITIAL_VERSION);
    Session* replied = nullptr;
    qint32 errorCode = 0;
    const int rc =
        genericSendReceive(ID_FETCH_STATS, key.getKey().data(), nullptr, &replied, &errorCode, MP_INTERNAL, nullptr);
    if (rc == 0) {
        const char* text = replied && replied->getData().data() ? replied->getData().data() : "";
        kDebug3(SC) << SC_POSITION << "Received stats:" << text;
        if (target)
            *target = static_cast<char*>(ememdup(text, std::strlen(text) + 1));
    }
    Session::deleteSession(replied);
    return rc;
}
