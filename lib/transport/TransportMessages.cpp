#include "TransportMessages.h"

#include "KMessageFormatter.h"
#include "NetworkClient.h"

const char* const TransportMessages::DEFAULT_MESSAGES_XML =
    "<user-messages>"
    "<success>"
    "<message id=\"1\" name=\"KN_NO_ERROR\" format=\"KDO No Error\"/>"
    "<message id=\"2\" name=\"KN_OK\" format=\"KDO OK (%1)\"/>"
    "</success>"
    "<fatal>"
    "<message id=\"200\" name=\"KN_FATAL\" format=\"KDO Fatal(%1)\"/>"
    "<message id=\"201\" name=\"KN_NP_WAIT_TIMEOUT\" format=\"WaitNamedPipe timed-out after %1 ms\"/>"
    "<message id=\"202\" name=\"KN_NP_CREATE\" format=\"Failed to create Named Pipe\"/>"
    "<message id=\"203\" name=\"KN_CONNECT_TIMEOUT\" format=\"Connection timed-out after %1 ms\"/>"
    "<message id=\"204\" name=\"KN_CONNECT_FAILED\" format=\"Connection to %1 Failed\"/>"
    "<message id=\"205\" name=\"KN_DISCONNECT_FAILED\" format=\"Disconnection Failed\"/>"
    "<message id=\"206\" name=\"KN_EMPTY_MESSAGE\" format=\"Empty Message\"/>"
    "<message id=\"207\" name=\"KN_READ_FAILED\" format=\"Failed to Receive Message (%1)\"/>"
    "<message id=\"208\" name=\"KN_WRITE_FAILED\" format=\"Failed to Send Message (%1)\"/>"
    "<message id=\"209\" name=\"KN_UNSUPPORTED_CON_TYPE\" format=\"Unsupported connection type\"/>"
    "<message id=\"210\" name=\"KN_INVALID_CTX\" format=\"Invalid Connection Contex\"/>"
    "<message id=\"211\" name=\"KN_CONNECTION_CLOSED\" format=\"Connection Closed\"/>"
    "<message id=\"212\" name=\"KN_UNSUPPORTED_SCHEME\" format=\"Unsupported Scheme %1\"/>"
    "<message id=\"213\" name=\"KN_TCP_CLOSE\" format=\"Failed to close socket\"/>"
    "<message id=\"214\" name=\"KN_UNIX_DOMAIN_CLOSE\" format=\"Failed to close unix domain socket\"/>"
    "<message id=\"215\" name=\"KN_TCP_LISTEN\" format=\"Listening Failed\"/>"
    "<message id=\"216\" name=\"KN_UNIX_DOMAIN_LISTEN\" format=\"Listening Failed\"/>"
    "<message id=\"217\" name=\"KN_TCP_CREATE\" format=\"Failed to create socket\"/>"
    "<message id=\"218\" name=\"KN_UNIX_DOMAIN_CREATE\" format=\"Failed to create unix domain socket\"/>"
    "<message id=\"219\" name=\"KN_FCNTL_FAILED\" format=\"Failed to access/modify descriptor attributes (%1)\"/>"
    "<message id=\"220\" name=\"KN_POLL_FAILED\" format=\"Failed to poll()\"/>"
    "<message id=\"221\" name=\"KN_SETSOCKOPT_FAILED\" format=\"Failed to modify socket attributes (%1)\"/>"
    "<message id=\"222\" name=\"KN_TCP_BIND_FAILED\" format=\"Failed to bind a tcp socket (port %1)\"/>"
    "<message id=\"223\" name=\"KN_UNIX_DOMAIN_BIND_FAILED\" format=\"Failed to bind a unix domain socket (path "
    "%1)\"/>"
    "<message id=\"224\" name=\"KN_ACCEPT_FAILED\" format=\"Failed to accept()\"/>"
    "</fatal>"
    "</user-messages>";

void TransportMessages::loadCatalogue()
{
    KMessageFormatter::initFromXml(QString::fromLatin1(DEFAULT_MESSAGES_XML));
}

QString TransportMessages::messageFormat(quint32 id)
{
    const KMessageFormatter* formatter = KMessageFormatter::getInstance();
    return formatter ? formatter->resolveMessageFormat(id) : QStringLiteral("Unsupported message Id: %1").arg(id);
}

QString TransportMessages::withSystemError(const QString& text)
{
    return text + QLatin1Char('(') + kSafeNetworkErrorStr() + QLatin1Char(')');
}
