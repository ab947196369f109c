// What a session daemon sends in the handshake, as the session module reads
// it: the challenge's length and bytes, then the digest-protected record of
// protocol id, ip and port. Whatever arrives, the handshake answers true or
// false or throws the network client's KException, and never reads beyond
// what a challenge may be.
#include "FuzzSocketPeer.h"
#include "KException.h"
#include "KNetworkClient.h"
#include "SessionConnection.h"
#include "SessionHost.h"
#include "SessionProtocol.h"
#include "sess_cluster_globals.h"

#include <cstdint>

// The listener before the first input: a socket path that does not fit ends
// the start with its reason.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzUnixListener();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 32 * 1024)
        return 0;
    FuzzUnixListener& listener = fuzzUnixListener();
    static KNetworkClient client;
    client.setWaitTimeout(5000);
    sess_cluster_globals.network_client = &client;
    set_protocols_offset();
    SC = KDebug::DEVNULL;
    client.connect(listener.path.constData());
    listener.answerWith(data, size);
    _Host host{0, 0, 0};
    try {
        handshake(QByteArray("1381257733"), &host);
    } catch (const KException&) {
    }
    client.disconnect();
    return 0;
}
