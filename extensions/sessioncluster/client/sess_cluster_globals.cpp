#include "sess_cluster_globals.h"

#include "SessionProtocol.h"

sesscluster_globals_t sesscluster_globals;
_kovo_sess_cluster_globals sess_cluster_globals;
KDebug::StreamId SC = KDebug::STDOUT;

QByteArray sessionHandshakePassword()
{
    const char* configured = sesscluster_globals.handshake_credential;
    if (configured && *configured)
        return QByteArray(configured);
    return QByteArray::number(DEFAULT_HANDSHAKE_CREDENTIAL);
}
