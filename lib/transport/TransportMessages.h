#ifndef TRANSPORTMESSAGES_H
#define TRANSPORTMESSAGES_H

#include <QtCore/QString>

/// The socket transport's catalogue of failure texts, shared by its clients,
/// its listeners and its poll loop. The first user in a process loads it into
/// the process-wide message formatter; later loads leave it as it is.
class TransportMessages
{
public:
    enum MessageId : quint32
    {
        KN_NO_ERROR = 1,
        KN_OK = 2,
        KN_FATAL = 200,
        KN_NP_WAIT_TIMEOUT = 201,
        KN_NP_CREATE = 202,
        KN_CONNECT_TIMEOUT = 203,
        KN_CONNECT_FAILED = 204,
        KN_DISCONNECT_FAILED = 205,
        KN_EMPTY_MESSAGE = 206,
        KN_READ_FAILED = 207,
        KN_WRITE_FAILED = 208,
        KN_UNSUPPORTED_CON_TYPE = 209,
        KN_INVALID_CTX = 210,
        KN_CONNECTION_CLOSED = 211,
        KN_UNSUPPORTED_SCHEME = 212,
        KN_TCP_CLOSE = 213,
        KN_UNIX_DOMAIN_CLOSE = 214,
        KN_TCP_LISTEN = 215,
        KN_UNIX_DOMAIN_LISTEN = 216,
        KN_TCP_CREATE = 217,
        KN_UNIX_DOMAIN_CREATE = 218,
        KN_FCNTL_FAILED = 219,
        KN_POLL_FAILED = 220,
        KN_SETSOCKOPT_FAILED = 221,
        KN_TCP_BIND_FAILED = 222,
        KN_UNIX_DOMAIN_BIND_FAILED = 223,
        KN_ACCEPT_FAILED = 224
    };

    /// The largest frame body taken by default: the event daemon's default
    /// queue budget, since a larger report would be dropped there anyway.
    static const qint32 DefaultMaxMessageSize = 5 * 1048576;

    /// The catalogue as XML: root "user-messages", groups "success" and "fatal".
    static const char* const DEFAULT_MESSAGES_XML;

    static void loadCatalogue();
    /// The catalogue format of a message id.
    static QString messageFormat(quint32 id);
    /// `text` directly followed by the current errno's text in parentheses.
    static QString withSystemError(const QString& text);
};

#endif // TRANSPORTMESSAGES_H
