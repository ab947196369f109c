// What the session daemon sends, as the session module reads it: frames
// from a connection (first byte: compression on or off), each one complete
// and within the limits, until the stream ends or a header is refused; with
// the mode bit 2 the bytes are a replacement hosts list text, whose parsed
// form must survive its own text form.
#include "FuzzSocketPeer.h"
#include "KNetworkClient.h"
#include "Message.h"
#include "ReplacementsHostsList.h"
#include "Session.h"
#include "SessionProtocol.h"
#include "SessionWire.h"
#include "sess_cluster_globals.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void readFrames(const uint8_t* data, size_t size, bool compression)
{
    FuzzUnixListener& listener = fuzzUnixListener();
    static KNetworkClient client;
    client.setWaitTimeout(5000);
    sess_cluster_globals.network_client = &client;
    sesscluster_globals.session_compression_enabled = compression;
    SC = KDebug::DEVNULL;
    client.connect(listener.path.constData());
    listener.answerWith(data, size);
    while (Message* message = receiveMessage()) {
        const Session* session = message->getSession();
        const KString& key = session->getKey().getKey();
        if (key.length() > quint32(MAX_MESSAGE_KEY_LENGTH) || std::memchr(key.data(), 0, key.length()) ||
            session->getData().length() > quint32(MAX_MESSAGE_DATA_LENGTH) ||
            session->getData().data()[session->getData().length()] != '\0')
            std::abort();
        message->toString();
        Session::deleteSession(message->getSession());
        Message::deleteMessage(message);
    }
    if (client.connected())
        std::abort(); // a refused or ended stream closes the connection
}

} // namespace

// The listener before the first input: a socket path that does not fit ends
// the start with its reason.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzUnixListener();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 32 * 1024)
        return 0;
    const uint8_t mode = data[0];
    if (mode & 2) {
        const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data + 1), int(size - 1));
        const QString once = ReplacementsHostsList::fromString(text).toString();
        if (ReplacementsHostsList::fromString(once).toString() != once)
            std::abort();
        return 0;
    }
    readFrames(data + 1, size - 1, mode & 1);
    return 0;
}
