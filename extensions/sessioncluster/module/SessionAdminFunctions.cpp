// The admin functions: one exchange each over the module's daemon
// connection, the reply's text turned into a PHP value; the daemon status
// with its probe and one-second cache.

#include "SessionAdminFunctions.h"

#include "CompoundKey.h"
#include "KDaemonPeer.h"
#include "KNetworkClient.h"
#include "McConfig.h"
#include "ReplacementsHostsList.h"
#include "Session.h"
#include "SessionConnection.h"
#include "SessionHost.h"
#include "SessionProtocol.h"
#include "sess_cluster_globals.h"

#include "kovo_request.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QHostInfo>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpSocket>

#include <sys/time.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The last status found, kept in the process across requests. -1 means nothing is cached; 0 cannot
// serve for that because it is a real result, the one given when the daemon is down.
qint32 _lastStatus = -1;
qint64 _lastStatusTimeMs = 0;

// Wall-clock milliseconds. The seconds are widened before the multiplication so that it cannot
// overflow a 32-bit time type: 12 s and 345678 µs give 12000 + 345 = 12345.
qint64 nowMs()
{
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    return qint64(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The reply's data text; a missing one is empty.
QByteArray replyText(const Session* reply)
{
    if (!reply || !reply->getData().data())
        return QByteArray();
    // The copy ends at the first zero byte and outlives the reply, so callers may delete the
    // session and go on using the text.
    return QByteArray(reply->getData().data());
}

// Leading blanks and a sign, digits up to the first other character; none gives 0.
qint64 replyNumber64(const QByteArray& text)
{
    return std::strtoll(text.constData(), nullptr, 10);
}

qint32 replyNumber(const QByteArray& text)
{
    return qint32(replyNumber64(text));
}

// Warns that a function was refused because the module is disabled. An errorId of 0 means the
// message has no number of its own, as with kovo_sc_reload_configuration, and takes the plain log
// macro.
void disabledWarning(int errorId, const char* function)
{
    const QString text = QStringLiteral("Cannot %1() - session clustering is disabled.").arg(QLatin1String(function));
    if (errorId)
        KLOG_EX(errorId, SC, KDebug::KWARNING) << SC_POSITION << text;
    else
        KLOG(SC, KDebug::KWARNING) << SC_POSITION << text;
}

// The module connection, made when it is down: false when the daemon cannot be reached.
bool reachDaemon(bool quickConnect = false)
{
    // Without a client object there is nothing to connect. A caller that goes on after false must
    // check for it itself, as kovo_sc_get_last_error does before asking the client for an error
    // text.
    if (!sess_cluster_globals.network_client)
        return false;
    if (!isConnected())
        establishConnection(quickConnect);
    return isConnected();
}

// One admin exchange with the "dummy" key; the reply session is the caller's.
int adminExchange(qint32 id, Session** reply, const QByteArray* data = nullptr)
{
    const CompoundKey key("dummy", sess_cluster_globals.thisHost, nullptr, CompoundKey::INITIAL_VERSION);
    // A carrier session is built only when there is data to send; otherwise genericSendReceive()
    // gets a null one. Setting level 3, for example, sends the text "3" with size 1.
    Session* carrier = data ? Session::newSession(key.getKey().data(), key.getKey().length(), data->constData(),
                                                  quint32(data->size()))
                            : nullptr;
    qint32 errorCode = 0;
    const int rc = genericSendReceive(id, key.getKey().data(), carrier, reply, &errorCode, MP_INTERNAL, nullptr);
    // The carrier belongs to this function and ends here, whereas the reply passes to the caller,
    // who must delete it on each path. The error code is dropped: callers see just the return
    // code.
    Session::deleteSession(carrier);
    return rc;
}

// The steering functions answer only the management interface's requests.
bool steeringAllowed(const char* function)
{
    // Callers test this before reachDaemon(), so a refused request neither opens a connection nor
    // sends anything to the daemon.
    if (kovo_is_internal_request())
        return true;
    KLOG(SC, KDebug::KWARNING) << SC_POSITION
                               << QStringLiteral("Cannot %1() - only requests on an internal port may steer the "
                                                 "session daemon.")
                                      .arg(QLatin1String(function));
    return false;
}

// The commands' reply: true when a reply came and its number is not 0.
bool commandReply(int rc, Session* reply, int errorId, const char* line)
{
    // Stays false for a failed exchange, a missing reply and a reply whose text does not start
    // with a number other than 0: "1" gives true, "0" and "" give false.
    bool result = false;
    if (rc == 0 && reply) {
        const QByteArray text = replyText(reply);
        KLOG_EX(errorId, SC, KDebug::KDBG1) << line << text;
        result = replyNumber(text) != 0;
    }
    // The function takes over the reply, whatever rc says; a caller must not touch or delete it
    // afterwards.
    Session::deleteSession(reply);
    return result;
}

// Probes the daemon with a socket of its own, which is closed again at once. The module's shared
// connection is left alone and no protocol message is sent.
bool quickCheckUnix(int timeoutMs)
{
    KLOG_EX(449, SC, KDebug::KDBG2) << "quickCheckDaemonRunning using UNIX socket";
    QLocalSocket socket;
    const QString path = QString::fromLocal8Bit(McConfig::instance()->getResolvedUnixSocketPath());
    socket.connectToServer(path);
    if (socket.waitForConnected(timeoutMs)) {
        // Another user listening at the name is no daemon of this node.
        if (!KDaemonPeer::check(int(socket.socketDescriptor()), path, KDaemonPeer::Sessd, SC)) {
            socket.abort();
            return false;
        }
        KLOG_EX(450, SC, KDebug::KDBG2) << "quickCheckDaemonRunning connected!";
        socket.disconnectFromServer();
        socket.close();
        return true;
    }
    if (socket.error() == QLocalSocket::ConnectionRefusedError)
        KLOG_EX(284, SC, KDebug::KDBG1) << "quickCheckDaemonRunning could not connect within" << timeoutMs << "msecs!"
                                        << socket.errorString();
    else
        KLOG_EX(21, SC, KDebug::KERROR) << "quickCheckDaemonRunning could not connect within" << timeoutMs << "msecs!"
                                        << socket.errorString();
    socket.close();
    return false;
}

// Tries the addresses of localhost in turn until one accepts. Each attempt may use the whole
// time-out, so with 500 ms and two addresses that do not answer the probe takes up to about a
// second, besides the blocking name lookup.
bool quickCheckTcp(int timeoutMs)
{
    const QList<QHostAddress> addresses = QHostInfo::fromName(QStringLiteral("localhost")).addresses();
    if (addresses.isEmpty()) {
        KLOG_EX(19, SC, KDebug::KERROR) << "Could not resolve \"localhost\" addresses list.";
        return false;
    }
    const quint16 port = McConfig::instance()->getSessdTcpPort();
    for (const QHostAddress& address : addresses) {
        kDebug3(SC) << "quickCheckDaemonRunning using TCP to address" << address.toString() << "port" << port;
        QTcpSocket socket;
        socket.connectToHost(address, port);
        if (socket.waitForConnected(timeoutMs)) {
            KLOG_EX(448, SC, KDebug::KDBG2) << "quickCheckDaemonRunning connected!";
            socket.disconnectFromHost();
            socket.close();
            return true;
        }
        const QAbstractSocket::SocketError error = socket.error();
        // No failure ends the probe: the loop goes on, so a daemon listening on just one address
        // family is still found. The kind of error decides only the log level.
        if (error == QAbstractSocket::ConnectionRefusedError || error == QAbstractSocket::SocketTimeoutError)
            KLOG_EX(282, SC, KDebug::KDBG1) << "quickCheckDaemonRunning could not connect within" << timeoutMs
                                            << "msecs!" << socket.errorString();
        else
            KLOG_EX(20, SC, KDebug::KERROR) << "quickCheckDaemonRunning could not connect within" << timeoutMs
                                            << "msecs!" << socket.errorString();
        socket.close();
    }
    KLOG_EX(283, SC, KDebug::KDBG1) << "quickCheckDaemonRunning could not connect to local SC daemon within"
                                    << timeoutMs << "msecs!";
    return false;
}

bool quickCheckDaemonRunning()
{
    const long configured = sesscluster_globals.quick_connect_timeout;
    // Limits the directive to what the sockets' int parameter can hold. A negative value must
    // become 0 because Qt takes -1 as waiting without end; where long has 64 bits, 3000000000
    // becomes INT_MAX, 2147483647, instead of being cut to some other number.
    const int timeoutMs = configured < 0 ? 0 : (configured > INT_MAX ? INT_MAX : int(configured));
    return McConfig::instance()->useUnixSockets() ? quickCheckUnix(timeoutMs) : quickCheckTcp(timeoutMs);
}

// Turns each way of failing into 0, the value of KOVO_SC_STATUS_OFF, so the caller needs no
// separate error path. The probe comes first: when nothing accepts it, the module connection is
// not attempted at all.
qint32 askDaemonStatus()
{
    if (!quickCheckDaemonRunning() || !sess_cluster_globals.network_client)
        return 0;
    if (!reachDaemon(true))
        return 0;
    Session* reply = nullptr;
    const int rc = adminExchange(ID_GET_DAEMON_STATUS, &reply);
    qint32 status = 0;
    if (rc != 0) {
        KLOG_EX(286, SC, KDebug::KDBG1) << "kovo_sc_get_daemon_status() - unexpected communication problem with the "
                                           "daemon. Considering it to be down.";
    } else {
        status = replyNumber(replyText(reply));
    }
    Session::deleteSession(reply);
    return status;
}

// Does not ask isEnabled(): without a client object the result is simply 0, with no warning.
KIF_FUNCTION(kovo_sc_get_daemon_status)
{
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    KLOG_EX(285, SC, KDebug::KDBG1) << "kovo_sc_get_daemon_status() called";
    const qint64 now = nowMs();
    // The division drops the fraction, so a status counts as fresh for less than 1000 ms: at 999
    // ms the quotient is 0 and the cache answers, at 1000 ms it is 1 and the daemon is asked
    // again. A cached 0 is used too, which spares repeated probes of a stopped daemon.
    if (_lastStatus >= 0 && (now - _lastStatusTimeMs) / 1000 <= 0) {
        kDebug3(SC) << "Using status from cache -" << _lastStatus;
        RETURN_LONG(_lastStatus);
    }
    const qint32 status = askDaemonStatus();
    _lastStatus = status;
    // Dated after the exchange, not with the earlier now. After a probe of 700 ms the status is
    // still good for a full second; dated at the start, it would have 300 ms left.
    _lastStatusTimeMs = nowMs();
    kDebug3(SC) << "kovo_sc_get_daemon_status() returning status" << status;
    RETURN_LONG(status);
}

KIF_FUNCTION(kovo_sc_get_statistics)
{
    if (!McConfig::instance()->isEnabled())
        RETURN_NULL();
    if (!reachDaemon())
        RETURN_NULL();
    char* text = nullptr;
    if (fetchStats(&text) != 0) {
        KLOG_EX(153, SC, KDebug::KWARNING) << SC_POSITION << "failed to fetch statistics from daemon";
        RETURN_NULL();
    }
    kDebug3(SC) << SC_POSITION << "received stats:" << text;
    static const char* const names[] = {"num_valid_sessions_since_startup",   "num_replicated_sessions_since_startup",
                                        "num_saves_since_startup",            "num_replicated_saves_since_startup",
                                        "largest_session_since_startup",      "smallest_session_since_startup",
                                        "avg_session_since_startup"};
    // QByteArray copies the text and split() makes its own pieces, so the buffer from fetchStats()
    // can be released before the fields are read.
    const QList<QByteArray> fields = QByteArray(text).split(':');
    efree(text);
    kovo_array_init(return_value);
    int index = 0;
    for (const QByteArray& field : fields) {
        // An empty field uses up no name, so a closing colon adds nothing: "5:3:" gives two
        // entries, 5 under the first name and 3 under the second.
        if (field.isEmpty())
            continue;
        // There are seven names; a longer reply is cut here, since index 7 would read past the
        // array. A shorter one leaves the later keys out.
        if (index == 7)
            break;
        kovo_add_assoc_long(return_value, names[index], kovo_long(replyNumber64(field)));
        ++index;
    }
}

KIF_FUNCTION(kovo_sc_graceful_shutdown)
{
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    if (!McConfig::instance()->isEnabled()) {
        disabledWarning(167, "kovo_sc_graceful_shutdown");
        RETURN_FALSE;
    }
    if (!steeringAllowed("kovo_sc_graceful_shutdown") || !reachDaemon())
        RETURN_FALSE;
    Session* reply = nullptr;
    const int rc = adminExchange(ID_GRACEFUL_SHUTDOWN, &reply);
    RETURN_BOOL(commandReply(rc, reply, 281, "kovo_sc_graceful_shutdown() returned"));
}

KIF_FUNCTION(kovo_sc_get_last_error)
{
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    if (!McConfig::instance()->isEnabled()) {
        disabledWarning(162, "kovo_sc_get_last_error");
        RETURN_FALSE;
    }
    // A daemon out of reach gives the client's error text as the result instead of FALSE, so the
    // script learns why the call failed.
    if (!reachDaemon()) {
        if (!sess_cluster_globals.network_client)
            RETURN_FALSE;
        const QByteArray text = QStringLiteral("Unable to connect to SC daemon. %1")
                                    .arg(sess_cluster_globals.network_client->errorString())
                                    .toUtf8();
        RETVAL_STRINGL(text.constData(), size_t(text.size()));
        return;
    }
    Session* reply = nullptr;
    const int rc = adminExchange(ID_GET_LAST_ERROR, &reply);
    if (rc != 0 || !reply || !reply->getData().data()) {
        Session::deleteSession(reply);
        RETURN_EMPTY_STRING();
    }
    const QByteArray text = replyText(reply);
    Session::deleteSession(reply);
    kDebug3(SC) << SC_POSITION << "Received last error:" << text;
    RETVAL_STRINGL(text.constData(), size_t(text.size()));
}

// The reply's number whether or not the reply was ID_OK; 0 without a reply.
void numberReply(kval* return_value, qint32 id, const char* line)
{
    Session* reply = nullptr;
    const int rc = adminExchange(id, &reply);
    const QByteArray text = replyText(reply);
    Session::deleteSession(reply);
    if (rc == 0)
        kDebug3(SC) << SC_POSITION << line << text;
    RETURN_LONG(replyNumber(text));
}

KIF_FUNCTION(kovo_sc_get_last_error_code)
{
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    if (!McConfig::instance()->isEnabled()) {
        disabledWarning(163, "kovo_sc_get_last_error_code");
        RETURN_FALSE;
    }
    if (!reachDaemon())
        RETURN_FALSE;
    numberReply(return_value, ID_GET_LAST_ERROR_CODE, "Received last error code:");
}

KIF_FUNCTION(kovo_sc_reset_last_error)
{
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    if (!McConfig::instance()->isEnabled()) {
        disabledWarning(164, "kovo_sc_reset_last_error");
        RETURN_FALSE;
    }
    if (!reachDaemon())
        RETURN_FALSE;
    Session* reply = nullptr;
    const int rc = adminExchange(ID_RESET_LAST_ERROR, &reply);
    Session::deleteSession(reply);
    RETURN_BOOL(rc == 0);
}

KIF_FUNCTION(kovo_sc_reload_configuration)
{
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    if (!McConfig::instance()->isEnabled()) {
        disabledWarning(0, "kovo_sc_reload_configuration");
        RETURN_FALSE;
    }
    if (!steeringAllowed("kovo_sc_reload_configuration") || !reachDaemon())
        RETURN_FALSE;
    Session* reply = nullptr;
    const int rc = adminExchange(ID_RELOAD_CONFIGURATION, &reply);
    RETURN_BOOL(commandReply(rc, reply, 280, "kovo_sc_reload_configuration() returned"));
}

QByteArray dotted(HostIp_t ip)
{
    return QHostAddress(ip).toString().toLatin1();
}

KIF_FUNCTION(kovo_sc_get_replacements_list)
{
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    if (!McConfig::instance()->isEnabled()) {
        disabledWarning(165, "kovo_sc_get_replacements_list");
        RETURN_FALSE;
    }
    if (!reachDaemon())
        RETURN_FALSE;
    Session* reply = nullptr;
    const int rc = adminExchange(ID_GET_REPLACEMENTS_LIST, &reply);
    const QByteArray text = replyText(reply);
    Session::deleteSession(reply);
    // The script can tell the outcomes apart: FALSE when the module is disabled or the daemon out
    // of reach, NULL when the exchange failed, and an array, possibly empty, otherwise.
    if (rc != 0)
        RETURN_NULL();
    kDebug3(SC) << SC_POSITION << "Received kovo_sc_get_replacements_list:" << text;
    kovo_array_init(return_value);
    const ReplacementsHostsList list = ReplacementsHostsList::fromString(QString::fromLatin1(text));
    for (auto it = list.constBegin(); it != list.constEnd(); ++it) {
        kval entry;
        kovo_array_init(&entry);
        kovo_add_assoc_string(&entry, "primary-replacement", dotted(it.value().getPrimaryReplacementIp()).constData());
        kovo_add_assoc_string(&entry, "secondary-replacement",
                              dotted(it.value().getSecondaryReplacementIp()).constData());
        const QDateTime& expiration = it.value().getExpirationTime();
        // A null time has no epoch seconds, so the largest unsigned 32-bit value is reported
        // instead and the entry has an integer in each case.
        const quint32 seconds = expiration.isNull() ? 4294967295U : quint32(expiration.toSecsSinceEpoch());
        kovo_add_assoc_long(&entry, "expiration", kovo_long(seconds));
        const QByteArray host = dotted(it.key());
        kovo_add_assoc_kval_ex(return_value, host.constData(), size_t(host.size()), &entry);
    }
}

KIF_FUNCTION(kovo_sc_get_known_hosts)
{
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    if (!McConfig::instance()->isEnabled()) {
        disabledWarning(166, "kovo_sc_get_known_hosts");
        RETURN_FALSE;
    }
    if (!reachDaemon())
        RETURN_FALSE;
    Session* reply = nullptr;
    const int rc = adminExchange(ID_GET_KNOWN_HOSTS, &reply);
    const QByteArray text = replyText(reply);
    Session::deleteSession(reply);
    if (rc != 0)
        RETURN_NULL();
    kDebug3(SC) << SC_POSITION << "Received kovo_sc_get_known_hosts:" << text;
    kovo_array_init(return_value);
    // Empty pieces are skipped, so a closing semicolon adds no host: "a;b;" gives two entries and
    // an empty text gives an empty array.
    for (const QByteArray& host : text.split(';'))
        if (!host.isEmpty())
            kovo_add_next_index_stringl(return_value, host.constData(), size_t(host.size()));
}

KIF_FUNCTION(kovo_sc_get_verbosity_level)
{
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    if (!McConfig::instance()->isEnabled()) {
        disabledWarning(168, "kovo_sc_get_verbosity_level");
        RETURN_FALSE;
    }
    if (!reachDaemon())
        RETURN_FALSE;
    numberReply(return_value, ID_GET_VERBOSITY_LEVEL, "Received kovo_sc_get_verbosity_level:");
}

KIF_FUNCTION(kovo_sc_set_verbosity_level)
{
    kovo_long level = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "l", &level) == KOVO_FAILURE)
        RETURN_NULL();
    // Both ends are allowed: 0 and 5 pass, -1 and 6 are refused before the daemon is contacted.
    if (level < 0 || level > 5) {
        KLOG(SC, KDebug::KWARNING) << SC_POSITION
                                   << QStringLiteral("Cannot kovo_sc_set_verbosity_level() - level %1 is outside 0 to 5.")
                                          .arg(qint64(level));
        RETURN_FALSE;
    }
    if (!steeringAllowed("kovo_sc_set_verbosity_level") || !reachDaemon())
        RETURN_FALSE;
    // The level travels as decimal text. This array must live until adminExchange() returns, since
    // that is given its address.
    const QByteArray data = QByteArray::number(qint64(level));
    Session* reply = nullptr;
    const int rc = adminExchange(ID_SET_VERBOSITY_LEVEL, &reply, &data);
    RETURN_BOOL(commandReply(rc, reply, 287, "kovo_sc_set_verbosity_level returned"));
}

} // namespace

void resetDaemonStatusCache()
{
    _lastStatus = -1;
    _lastStatusTimeMs = nowMs();
}

// The module entry hands this table to the engine, which reads it up to KOVO_FE_END; a function
// added after that mark would not be found.
const kovo_function_entry sess_cluster_functions[] = {
    KOVO_FE(kovo_sc_get_daemon_status, nullptr)
    KOVO_FE(kovo_sc_get_statistics, nullptr)
    KOVO_FE(kovo_sc_graceful_shutdown, nullptr)
    KOVO_FE(kovo_sc_get_last_error, nullptr)
    KOVO_FE(kovo_sc_get_last_error_code, nullptr)
    KOVO_FE(kovo_sc_reset_last_error, nullptr)
    KOVO_FE(kovo_sc_reload_configuration, nullptr)
    KOVO_FE(kovo_sc_get_replacements_list, nullptr)
    KOVO_FE(kovo_sc_get_known_hosts, nullptr)
    KOVO_FE(kovo_sc_get_verbosity_level, nullptr)
    KOVO_FE(kovo_sc_set_verbosity_level, nullptr)
    KOVO_FE_END
};
