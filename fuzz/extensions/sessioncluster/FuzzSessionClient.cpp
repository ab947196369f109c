// The session client as the session daemon's replies and a request's session
// id reach it, in the request host: the id of the PHPSESSID cookie goes to
// the save handler "cluster", which keeps the key and takes the session from
// the daemon (strict or not), whose answer (any message id, error code,
// properties, key and data, or raw bytes, or a closed connection) decides
// the session, its id and what the script reads; a request on the internal
// port then reads every admin function's reply text (numbers, lists, hosts).
// The daemon is the suite's stand-in (it frames every reply as sent); its
// handshake is sound, so the replies are what is tried. Fields (see
// FuzzFields): the session id, the take's reply, the admin replies' text,
// the strict-mode switch ("1"), the session value the script stores. A
// reply is sub-fields separated by 0x1f: message id, error code, properties,
// key, data, and "raw" (the data is sent as it is, then the connection
// closes) or "close".
#include "FuzzFields.h"
#include "FuzzInstallation.h"
#include "FuzzSocketPeer.h"
#include "KovoHost.h"
#include "SessionProtocol.h"
#include "TestSessionDaemon.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace
{
enum Field
{
    SessionId,
    TakeReply,
    AdminText,
    Strict,
    Value,
    FieldCount
};

typedef TestSessionDaemon::Reply Reply;

FuzzInstallation* install = nullptr;
KovoHost* host = nullptr;
TestSessionDaemon* sessd = nullptr;

QString text(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

Reply replyOf(const QByteArray& field)
{
    QList<QByteArray> parts = field.split('\x1f');
    while (parts.size() < 6)
        parts.append(QByteArray());
    Reply reply;
    bool ok = false;
    reply.id = parts[0].trimmed().toInt(&ok);
    if (!ok)
        reply.id = ID_OK;
    reply.data = parts[1].trimmed().toInt();
    reply.properties = parts[2].trimmed().toInt();
    reply.key = parts[3];
    reply.payload = parts[4];
    if (parts[5] == "raw") {
        reply.raw = parts[4];
        reply.useRaw = true;
        // Bytes short of a frame end with the connection, not the client's time-out.
        reply.closeAfter = true;
    } else if (parts[5] == "close") {
        reply.close = true;
    }
    return reply;
}

QJsonObject call(const char* name, const QJsonArray& args = QJsonArray())
{
    return QJsonObject{{"call", name}, {"args", args}, {"use_result", true}};
}

QJsonObject sessionRequest(const QList<QByteArray>& f)
{
    const QJsonArray script{QJsonObject{{"session_start", true}}, QJsonObject{{"read", "_SESSION"}},
                            QJsonObject{{"set", "_SESSION"}, {"key", "v"}, {"value", text(f[Value])}}};
    QJsonObject request{{"uri", "/app.php"},
                        {"headers", QJsonObject{{"Host", "shop"}}},
                        {"script", script}};
    if (!f[SessionId].isEmpty())
        request.insert("cookies", QJsonObject{{"PHPSESSID", text(f[SessionId])}});
    if (f[Strict] == "1")
        request.insert("ini", QJsonObject{{"session.use_strict_mode", "1"}});
    return request;
}

// The admin functions answer requests on the management interface's port only.
QJsonObject adminRequest()
{
    const QJsonArray script{call("kovo_sc_get_daemon_status"),    call("kovo_sc_get_statistics"),
                            call("kovo_sc_get_last_error"),       call("kovo_sc_get_last_error_code"),
                            call("kovo_sc_get_replacements_list"), call("kovo_sc_get_known_hosts"),
                            call("kovo_sc_get_verbosity_level"),  call("kovo_sc_reload_configuration"),
                            call("kovo_sc_reset_last_error")};
    return QJsonObject{{"uri", "/admin.php"},
                       {"headers", QJsonObject{{"Host", "localhost:10081"}}},
                       {"server", QJsonObject{{"SERVER_PORT", "10081"}}},
                       {"script", script}};
}

QByteArray mutateReplyField(const QByteArray& field, size_t maxSize, std::mt19937& random)
{
    // The reply's own sub-fields, one at a time (separated by 0x1f).
    QList<QByteArray> parts = field.split('\x1f');
    while (parts.size() < 6)
        parts.append(QByteArray());
    const int at = int(random() % 6);
    static const char* const words[] = {"1", "0", "12", "53", "20", "21", "22", "32", "33", "256", "512", "768",
                                        "-1", "2147483647", "raw", "close", ""};
    if (random() % 3 == 0) {
        parts[at] = words[random() % 17];
    } else {
        const size_t others = size_t(field.size() - parts.at(at).size());
        parts[at] = FuzzFields::mutateBytes(parts.at(at), maxSize > others ? maxSize - others : 0, random);
    }
    const QByteArray out = parts.join('\x1f');
    return size_t(out.size()) <= maxSize ? out : field;
}

const FuzzFields::FieldMutator mutators[FieldCount] = {nullptr, mutateReplyField, nullptr, nullptr, nullptr};
} // namespace

// The stand-in and the extension's shared object each carry the digest
// class, with identical definitions: only copies of different sizes count.
extern "C" const char* __asan_default_options()
{
    return "detect_odr_violation=1";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static FuzzInstallation installation;
    install = &installation;
    // A socket path that does not fit ends the start with its reason.
    const QString socketPath = install->path(QStringLiteral("tmp/sessd.sock"));
    sockaddr_un address;
    if (!fuzzUnixAddress(QFile::encodeName(socketPath), &address))
        std::exit(1);
    sessd = new TestSessionDaemon;
    if (!sessd->listenUnix(socketPath) || !sessd->start())
        qFatal("the session daemon's stand-in does not start");
    sessd->setHost(0x0A000005, 10062);
    KovoHost::Options options;
    options.engineExtensions << QStringLiteral(KOVO_EXTENSION_FILE);
    options.sapiName = QStringLiteral("apache2handler");
    options.recordCalls = false;
    options.defines << "kovo.conf_dir=" + install->path(QStringLiteral("etc"))
                    << QStringLiteral("kovo.httpd_uid=%1").arg(getuid())
                    << QStringLiteral("kovo.httpd_gid=%1").arg(getgid())
                    << QStringLiteral("session.save_handler=cluster") << QStringLiteral("session.gc_probability=0")
                    << QStringLiteral("kovo_sc.log_verbosity_level=5") << QStringLiteral("kovo_sc.log_rotation_size=1")
                    // A locked session is tried once, a millisecond later.
                    << QStringLiteral("kovo_sc.lock_timeout=0") << QStringLiteral("kovo_sc.lock_retry_timeout=1");
    host = new KovoHost(options);
    QString error;
    if (!host->startup(&error))
        qFatal("kovohost start-up failed: %s", qPrintable(error));
    host->takeRecord();
    std::atexit([] {
        delete host;
        delete sessd;
    });
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed)
{
    return FuzzFields::mutate(data, size, maxSize, seed, FieldCount, mutators);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16 * 1024)
        return 0;
    const QList<QByteArray> f = FuzzFields::split(data, size, FieldCount);
    const Reply take = replyOf(f[TakeReply]);
    sessd->script(ID_TAKE_SESSION, {take});
    sessd->script(ID_TAKE_SESSION_STRICT, {take});
    for (qint32 id : {ID_FETCH_STATS, ID_GET_LAST_ERROR, ID_GET_LAST_ERROR_CODE, ID_GET_DAEMON_STATUS,
                      ID_GET_REPLACEMENTS_LIST, ID_GET_KNOWN_HOSTS, ID_GET_VERBOSITY_LEVEL, ID_RELOAD_CONFIGURATION,
                      ID_RESET_LAST_ERROR})
        sessd->setAdminText(id, f[AdminText]);
    host->runRequest(sessionRequest(f));
    host->runRequest(adminRequest());
    host->takeRecord();
    sessd->clearFrames();
    return 0;
}
