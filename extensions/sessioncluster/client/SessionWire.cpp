#include "SessionWire.h"

#include "KDebug.h"
#include "KException.h"
#include "KNetworkClient.h"
#include "Message.h"
#include "Session.h"
#include "SessionProtocol.h"
#include "sess_cluster_globals.h"

#include "kovo_errors.h"

#include <QtCore/QtEndian>

#include <cstring>

namespace {

SessionReconnectFunction reconnectFunction = nullptr;

bool compressionOn()
{
    return sesscluster_globals.session_compression_enabled;
}

enum class SendResult { Sent, Failed, NoDaemon };

void writeHeader(const qint32 (&words)[7])
{
    char header[MESSAGE_HEADER_SIZE];
    for (int i = 0; i < 7; ++i)
        qToBigEndian(words[i], header + 4 * i);
    sess_cluster_globals.network_client->sendBuffer(header, sizeof header);
}

// Everything with C++ objects lives here: the fatal error of the caller
// jumps out of the request and must find nothing to destroy.
SendResult sendFrame(Message* message)
{
    KNetworkClient* client = sess_cluster_globals.network_client;
    const Session* session = message->getSession();
    const KString* key = session ? &session->getKey().getKey() : nullptr;
    const KString* data = session ? &session->getData() : nullptr;
    const quint32 keyLength = key ? key->length() : 0;
    const char* dataBytes = data ? data->data() : nullptr;
    quint64 dataLength = data ? data->length() : 0;

    QByteArray compressed;
    if (compressionOn() && dataLength > 0) {
        compressed = qCompress(reinterpret_cast<const uchar*>(dataBytes), int(dataLength));
        if (sesscluster_globals.log_verbosity_level == 5)
            kDebug3(SC) << "Compressing session data from" << dataLength << " bytes into" << compressed.size()
                        << "bytes";
        dataBytes = compressed.constData();
        dataLength = quint64(compressed.size());
    }
    if (keyLength > quint32(MAX_MESSAGE_KEY_LENGTH) || dataLength > quint64(MAX_MESSAGE_DATA_LENGTH)) {
        KLOG_EX(155, SC, KDebug::KWARNING)
            << QStringLiteral("message too long to send: key %1 bytes, data %2 bytes").arg(keyLength).arg(dataLength);
        return SendResult::Failed;
    }
    const qint32 words[7] = {message->getId(),           message->getData(),       qint32(keyLength),
                             qint32(dataLength),         message->getExtraData(),  message->getProperties(),
                             message->getReserved()};

    if (!client)
        return SendResult::Failed;
    try {
        writeHeader(words);
    } catch (const KException& first) {
        if (sess_cluster_globals.startRequest == 1) {
            SHUTDOWN(client);
            if (reconnectFunction)
                reconnectFunction();
            client = sess_cluster_globals.network_client;
            if (!client || !client->connected())
                return SendResult::NoDaemon;
            try {
                writeHeader(words);
            } catch (const KException& second) {
                KLOG_EX(155, SC, KDebug::KWARNING) << second.what();
                SHUTDOWN(client);
                return SendResult::Failed;
            }
        } else {
            const KException chained(QStringLiteral("chained exception: %1, caused by: %2")
                                         .arg(QStringLiteral("rethrown"), QString::fromLatin1(first.what())));
            KLOG_EX(155, SC, KDebug::KWARNING) << chained.what();
            SHUTDOWN(client);
            return SendResult::Failed;
        }
    }
    sess_cluster_globals.startRequest = 0;
    try {
        client->sendBuffer(key ? key->data() : nullptr, keyLength);
        client->sendBuffer(dataBytes, dataLength);
    } catch (const KException& e) {
        SHUTDOWN(client);
        KLOG_EX(156, SC, KDebug::KWARNING) << "connection to daemon lost. bailing out:" << e.what();
        return SendResult::Failed;
    }
    return SendResult::Sent;
}

// A header the peer cannot mean ends the connection like a lost one.
[[noreturn]] void refuse(const QString& text)
{
    throw KException(text);
}

Message* readFrame()
{
    KNetworkClient* client = sess_cluster_globals.network_client;
    if (!client)
        throw KException("no network client");
    char header[MESSAGE_HEADER_SIZE];
    client->receiveBuffer(header, sizeof header);
    qint32 words[7];
    for (int i = 0; i < 7; ++i)
        words[i] = qFromBigEndian<qint32>(header + 4 * i);
    const qint32 keyWord = words[2];
    const qint32 dataWord = words[3];
    if (keyWord > MAX_MESSAGE_KEY_LENGTH)
        refuse(QStringLiteral("message key length %1 beyond the limit of %2").arg(keyWord).arg(MAX_MESSAGE_KEY_LENGTH));
    if (dataWord < 0 || dataWord > MAX_MESSAGE_DATA_LENGTH)
        refuse(QStringLiteral("message data length %1 outside 0 to %2").arg(dataWord).arg(MAX_MESSAGE_DATA_LENGTH));

    QByteArray key;
    if (keyWord >= 1) {
        key.resize(keyWord);
        client->receiveBuffer(key.data(), quint64(keyWord));
        // The key is the text up to the first zero byte.
        key.truncate(int(qstrnlen(key.constData(), uint(keyWord))));
    }
    QByteArray data;
    if (dataWord != 0) {
        data.resize(dataWord);
        client->receiveBuffer(data.data(), quint64(dataWord));
        if (compressionOn()) {
            // qCompress's 4-byte size in front: checked before qUncompress allocates it.
            const quint32 announced = dataWord >= 4 ? qFromBigEndian<quint32>(data.constData()) : 0xFFFFFFFFU;
            if (announced > quint32(MAX_MESSAGE_DATA_LENGTH))
                refuse(QStringLiteral("compressed session data announces %1 bytes").arg(announced));
            QByteArray plain = qUncompress(data);
            if (quint32(plain.size()) != announced)
                refuse(QStringLiteral("compressed session data is corrupt"));
            kDebug3(SC) << "Un-compressing session data from" << dataWord << " to" << plain.size() << "bytes";
            data = plain;
        }
    }
    Session* session = Session::newSession(key.constData(), quint32(key.size()), data.constData(), quint32(data.size()));
    Message::initPrivateHashes();
    return Message::newMessage(words[0], words[1], words[5], session, words[4], words[6]);
}

} // namespace

void setSessionReconnectFunction(SessionReconnectFunction function)
{
    reconnectFunction = function;
}

void SHUTDOWN(KNetworkClient* network_client)
{
    if (!network_client)
        return;
    try {
        network_client->disconnect();
    } catch (const KException& e) {
        kDebug3(SC) << SC_POSITION << "Error: disconnect() failed:" << e.what();
    }
}

int sendMessage(Message* message)
{
    if (!message)
        return -1;
    const SendResult result = sendFrame(message);
    if (result == SendResult::NoDaemon)
        kovo_error(E_ERROR, "Can't connect to KovoSessionManager");
    return result == SendResult::Sent ? 0 : -1;
}

Message* receiveMessage()
{
    Message* message = nullptr;
    try {
        message = readFrame();
    } catch (const KException& e) {
        SHUTDOWN(sess_cluster_globals.network_client);
        KLOG_EX(157, SC, KDebug::KWARNING) << "connection to daemon lost. bailing out:" << e.what();
        return nullptr;
    }
    // The daemon answered: the request's next waits get a deadline of their own.
    sess_cluster_globals.network_client->resetDeadline();
    kDebug3(SC) << "received message:" << message->toString();
    return message;
}
