#ifndef KOVOHOST_H
#define KOVOHOST_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

#include <sys/types.h>

struct _kovo_op_array;

/// One scripted request: what the client sends and the script the engine runs.
struct KovoHostRequest {
    typedef QList<QPair<QByteArray, QByteArray>> Pairs;
    QByteArray method;
    QByteArray uri;
    QByteArray query;
    QByteArray body;
    QByteArray contentType;
    QByteArray file;
    QByteArray documentRoot;
    Pairs headers;
    Pairs cookies;
    Pairs server; // the server variables ($_SERVER, the SAPI's getenv)
    Pairs env;
    Pairs perdirIni;
    QJsonObject returns; // results of the scripted stand-in functions
    mutable QHash<QString, int> scriptedCalls; // calls so far of a stand-in with a sequence of results
    QJsonArray script;
    QJsonArray before; // steps of the process before the request starts
    bool debugSession = false; // the debugger stand-in marks a debug session

    QByteArray cookieHeader() const;
    const QByteArray *serverVar(const QByteArray& name) const;
    /// The server variable `name` (`length` bytes) as the SAPI's getenv
    /// gives it, null when there is none.
    const char *serverValue(const char *name, size_t length) const;

private:
    // The server variables chained by the length of their names, with their
    // first bytes, made at the first look-up: extensions ask for several at
    // every request, some of them absent.
    struct ServerEntry {
        quint64 head;
        size_t length;
        const char *name;
        const char *value;
        int next; // the next entry of the same chain, -1 at its end
    };
    enum { LengthChains = 32 };
    mutable std::vector<ServerEntry> _serverIndex;
    mutable int _firstOfLength[LengthChains];
    mutable bool _serverIndexed = false;
};

/// The request host: loads engine extensions and modules into this process,
/// runs module start-up, scripted requests and shutdown exactly in the
/// engine's order, and records what ran. One host per process.
class KovoHost
{
public:
    struct Options {
        QString phpIni;
        QStringList defines;          // name=value
        QStringList engineExtensions; // shared objects with kovo_extension_entry
        QStringList modules;          // shared objects with get_module
        QString sapiName = QStringLiteral("cli");
        bool sapiGetenv = true; // whether the SAPI offers getenv
        bool sessionModule = true; // whether the session module is registered
        QString engineVersion = QStringLiteral("7.1");
        bool extensionManager = true;
        bool calltraceStandin = false;
        bool debuggerStandin = false;
        bool recordCalls = true;
        bool recordKeyOrder = false;
        // Off: the response carries the body's byte count, not its bytes
        // (for benchmarks of big pages, whose text would cost the host more
        // than the request).
        bool keepOutput = true;
        // Off: no record is kept and the request's own entries are not even
        // built (a run printed raw prints none), so a request pays nothing
        // for the host's account of it.
        bool keepRecord = true;
        // On: the response is only the text printed raw ("raw": the status
        // line, the header lines, a blank line and the body).
        bool rawResponse = false;
    };

    explicit KovoHost(const Options& options);
    ~KovoHost();

    /// Starts the engine; false with a message when a library cannot be loaded.
    bool startup(QString *error);
    /// Runs one request: {"response": {...}, "record": [...]} or {"error": text}.
    QJsonObject runRequest(const QJsonObject& request);
    /// Runs one request in worker process `worker`, forked from this started
    /// host on its first request (so every worker shares the start-up) and
    /// kept for later ones. The result carries "worker" and "pid"; a worker
    /// that died carries "died" ({"signal", "name"} or {"exit_status"}) and is
    /// forked afresh for its next request.
    QJsonObject runRequestInWorker(const QJsonObject& request, int worker);
    /// Module and extension shutdown; returns the record of it.
    QJsonArray shutdown();
    /// The record gathered since the last call (start-up steps and the like).
    QJsonArray takeRecord();
    /// The information page of every module, as text.
    QByteArray info();

    static KovoHost *instance();
    const KovoHostRequest *currentRequest() const { return _request; }
    QByteArray& body() { return _body; }
    /// What the SAPI writes: kept in body() unless the options say otherwise.
    void takeOutput(const char *str, size_t len)
    {
        _bodyBytes += qint64(len);
        if (_options.keepOutput) {
            _body.append(str, int(len));
        }
    }
    qint64 bodyBytes() const { return _bodyBytes; }
    /// The simulated opcode cache.
    bool opcacheEnabled() const;
    void scheduleOpcacheReset() { _opcacheResetPending = true; }

    static bool parseRequest(const QJsonObject& json, KovoHostRequest *out, QString *error);

private:
    struct Worker {
        pid_t pid;
        int toWorker;
        int fromWorker;
    };
    bool startWorker(int id, Worker *out);
    void stopWorkers();
    bool loadEngineExtension(const QString& path, QString *error);
    bool loadModule(const QString& path, QString *error);
    void registerSuperglobals();
    void resetOpcache();

    Options _options;
    QByteArray _sapiName;
    bool _started = false;
    KovoHostRequest *_request = nullptr;
    QByteArray _body;
    qint64 _bodyBytes = 0;
    QHash<QByteArray, _kovo_op_array *> _opcache;
    bool _opcacheResetPending = false;
    QHash<int, Worker> _workers;
};

#endif // KOVOHOST_H
