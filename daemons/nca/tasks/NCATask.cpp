#include "NCATask.h"

#include "KDbConnection.h"
#include "KDbRefCount.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KJSONRoot.h"
#include "KSafeSqlQuery.h"
#include "NCA.h"
#include "NCALog.h"
#include "NCAEventDispatcher.h"
#include "NCAMessage.h"
#include "NCAMySQLCommitHelper.h"
#include "NCANeighbourServices.h"
#include "NCANodeRestartEvent.h"
#include "NCANodeStatus.h"
#include "NCAReply.h"
#include "NCAStatusCode.h"
#include "NCATableLocker.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"

#include <QtCore/QDir>
#include <QtCore/QMutex>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

QMap<QString, QString> NCATask::_filesMap;

namespace
{
QMutex s_filesMapMutex;

// Claims lost to another claimer before the load gives up for this pass; each
// loss means another node took a row, so the queue still moves on.
const int MAX_CLAIM_ATTEMPTS = 100;

/// Holds a count on a raw connection, so that handles made over it inside the
/// dispatcher never hand it back to its pool or delete it.
class ConnectionPin
{
public:
    explicit ConnectionPin(KDbConnection& connection) : _connection(connection)
    {
        _connection.getRefCount().IncRef();
    }
    ~ConnectionPin() { _connection.getRefCount().DecRef(); }

private:
    KDbConnection& _connection;
};

/// Clears the audit id that the claim put on the bus, however the dispatch ends.
class AuditIdReset
{
public:
    ~AuditIdReset() { NCAEventDispatcher::get()->_currentAuditId = 0; }
};
} // namespace

NCATask::NCATask(const NCAConfig& config, const NCAContext& context)
    : KEventHandler(nullptr), _sequence(-1), _taskId(-1), _nodeId(config._nodeId), _auditId(0), _config(config),
      _inProgress(false), _ownerNodeId(0), _context(context)
{
    // Tasks are built on the main and the scheduler threads.
    QMutexLocker locker(&s_filesMapMutex);
    if (_filesMap.isEmpty()) {
        const QString etc = KovoServerInfo(config._installDir, config._webServerType).getEtc();
        _filesMap.insert(QStringLiteral("kovo_privacy_functions"),
                         QStringLiteral("%1/kovo_privacy_functions.txt").arg(etc));
        _filesMap.insert(QStringLiteral("kovo_privacy_regex"), QStringLiteral("%1/kovo_privacy_regex.txt").arg(etc));
        _filesMap.insert(QStringLiteral("functions"), QStringLiteral("%1/functions.txt").arg(etc));
        _filesMap.insert(QStringLiteral("kovo_privacy_keys"), QStringLiteral("%1/kovo_privacy_keys.txt").arg(etc));
    }
}

NCATask::~NCATask() = default;

KovoServerInfo& NCATask::serverInfo()
{
    if (!_serverInfo)
        _serverInfo.reset(new KovoServerInfo(_config._installDir, QString()));
    return *_serverInfo;
}

KDebug::debug_level_t NCATask::routineLevel() const
{
    return _taskId == nca::UpdateReqbarAllowedHostsDirective ? KDebug::KDBG2 : KDebug::KDBG1;
}

namespace
{
/// Reads a task's extra data as JSON once, as leniently as the readers of the
/// log may (Qt's among them: unknown escapes, raw control characters, numbers
/// without a leading digit), and writes it back as strict JSON in which every
/// scalar inside the value of a member whose name contains "password" (in any
/// case) reads "******". Layout and valid tokens are copied as they are;
/// duplicate keys are all kept.
class MaskedJsonWriter
{
public:
    explicit MaskedJsonWriter(const QByteArray& text) : _at(text.constData()), _end(text.constData() + text.size()) {}

    /// False when the text is not JSON: an object or an array, and nothing but blanks around it.
    bool write(QByteArray& out)
    {
        space();
        if (_at == _end || (*_at != '{' && *_at != '['))
            return false;
        if (!value(0, false))
            return false;
        space();
        if (_at != _end)
            return false;
        out = _out;
        return true;
    }

private:
    // Deeper documents are not shown as JSON: the reader's recursion stays bounded.
    static constexpr int MAX_DEPTH = 512;

    void space()
    {
        while (_at != _end && (*_at == ' ' || *_at == '\t' || *_at == '\n' || *_at == '\r'))
            _out.append(*_at++);
    }

    bool value(int depth, bool mask)
    {
        if (_at == _end || depth > MAX_DEPTH)
            return false;
        if (*_at == '{' || *_at == '[')
            return container(depth, mask);
        // A scalar: read it all, then show either it or the mask.
        const int start = _out.size();
        bool ok;
        if (*_at == '"')
            ok = string(nullptr);
        else if (*_at == '-' || *_at == '.' || (*_at >= '0' && *_at <= '9'))
            ok = number();
        else
            ok = literal("true") || literal("false") || literal("null");
        if (ok && mask) {
            _out.truncate(start);
            _out.append("\"******\"");
        }
        return ok;
    }

    /// An object or an array: members (a key, a colon, a value) or items,
    /// up to the closing bracket. Inside a password member everything is masked.
    bool container(int depth, bool masked)
    {
        const bool isObject = *_at == '{';
        const char close = isObject ? '}' : ']';
        _out.append(*_at++);
        space();
        if (_at != _end && *_at == close) {
            _out.append(*_at++);
            return true;
        }
        for (;;) {
            bool mask = masked;
            if (isObject) {
                QString key;
                if (_at == _end || *_at != '"' || !string(&key))
                    return false;
                space();
                if (_at == _end || *_at != ':')
                    return false;
                _out.append(*_at++);
                space();
                mask = mask || key.contains(QLatin1String("password"), Qt::CaseInsensitive);
            }
            if (!value(depth + 1, mask))
                return false;
            space();
            if (_at == _end)
                return false;
            const char c = *_at++;
            _out.append(c);
            if (c == close)
                return true;
            if (c != ',')
                return false;
            space();
        }
    }

    void escapedByte(unsigned char byte)
    {
        char escape[7];
        std::snprintf(escape, sizeof escape, "\\u%04x", byte);
        _out.append(escape);
    }

    /// Length of the UTF-8 sequence at _at, 0 when it is not one.
    int utf8Length() const
    {
        const auto byte = [this](int i) { return static_cast<unsigned char>(_at[i]); };
        const unsigned char lead = byte(0);
        int length;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else
            return 0;
        if (_end - _at < length || byte(1) < low || byte(1) > high)
            return 0;
        for (int i = 2; i < length; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xBF)
                return 0;
        return length;
    }

    /// A string: valid parts copied, the rest written as escapes; the key read
    /// as its readers read it when asked for.
    bool string(QString* key)
    {
        _out.append(*_at++);
        while (_at != _end) {
            const auto c = static_cast<unsigned char>(*_at);
            if (c == '"') {
                _out.append(*_at++);
                return true;
            }
            if (c == '\\') {
                if (_end - _at < 2)
                    return false;
                const auto e = static_cast<unsigned char>(_at[1]);
                static const char simple[] = "\"\\/bfnrt";
                static const char decoded[] = "\"\\/\b\f\n\r\t";
                if (e == 'u') {
                    if (_end - _at < 6)
                        return false;
                    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
                    if (!std::all_of(_at + 2, _at + 6, hex))
                        return false;
                    if (key)
                        key->append(QChar(QByteArray(_at + 2, 4).toUShort(nullptr, 16)));
                    _out.append(_at, 6);
                    _at += 6;
                    continue;
                }
                if (const char* known = e ? std::strchr(simple, e) : nullptr) {
                    if (key)
                        key->append(QLatin1Char(decoded[known - simple]));
                    _out.append(_at, 2);
                } else {
                    // An unknown escape stands for the byte after it.
                    if (key)
                        key->append(QChar(e));
                    if (e >= 0x20 && e < 0x7F)
                        _out.append(static_cast<char>(e));
                    else
                        escapedByte(e);
                }
                _at += 2;
            } else if (c < 0x20) {
                if (key)
                    key->append(QChar(c));
                escapedByte(c);
                ++_at;
            } else if (c < 0x80) {
                if (key)
                    key->append(QLatin1Char(static_cast<char>(c)));
                _out.append(*_at++);
            } else if (const int length = utf8Length()) {
                if (key)
                    key->append(QString::fromUtf8(_at, length));
                _out.append(_at, length);
                _at += length;
            } else {
                if (key)
                    key->append(QChar(QChar::ReplacementCharacter));
                _out.append("\\ufffd");
                ++_at;
            }
        }
        return false;
    }

    /// A number, also without a digit before or after the point; written in strict form.
    bool number()
    {
        const auto digits = [this] {
            const char* from = _at;
            while (_at != _end && *_at >= '0' && *_at <= '9')
                ++_at;
            return QByteArray(from, int(_at - from));
        };
        const bool negative = *_at == '-';
        if (negative)
            ++_at;
        QByteArray whole = digits();
        QByteArray fraction;
        const bool point = _at != _end && *_at == '.';
        if (point) {
            ++_at;
            fraction = digits();
        }
        if (whole.isEmpty() && fraction.isEmpty())
            return false;
        QByteArray exponent;
        if (_at != _end && (*_at == 'e' || *_at == 'E')) {
            exponent.append(*_at++);
            if (_at != _end && (*_at == '+' || *_at == '-'))
                exponent.append(*_at++);
            const QByteArray power = digits();
            if (power.isEmpty())
                return false;
            exponent.append(power);
        }
        while (whole.size() > 1 && whole.startsWith('0'))
            whole.remove(0, 1);
        if (negative)
            _out.append('-');
        _out.append(whole.isEmpty() ? QByteArray("0") : whole);
        if (!fraction.isEmpty())
            _out.append('.').append(fraction);
        _out.append(exponent);
        return true;
    }

    bool literal(const char* word)
    {
        const int length = int(std::strlen(word));
        if (_end - _at < length || std::memcmp(_at, word, length) != 0)
            return false;
        _out.append(_at, length);
        _at += length;
        return true;
    }

    const char* _at;
    const char* _end;
    QByteArray _out;
};
} // namespace

QString NCATask::toString() const
{
    // Join requests carry the cluster database's password: never log it.
    QByteArray json;
    QString extra;
    if (MaskedJsonWriter(_extraData).write(json)) {
        extra = QString::fromUtf8(json);
    } else {
        // Not JSON: the text as it is, every byte of it, with what looks like
        // a password member masked all the same: a quoted name holding
        // "password" in any case, a colon, and the first value after it,
        // whatever bytes lie between (a reader of the log may take control
        // characters for blanks).
        // Possessive and look-ahead parts keep the search linear in the text.
        static const QRegularExpression password(
            QStringLiteral("(\"(?=(?:[^\"\\\\]|\\\\.)*?(?i:password))(?:[^\"\\\\]|\\\\.)*+\"[^\":{},]*+:[^\"{},]*?)"
                           "(\"(?:[^\"\\\\]|\\\\.)*+\"|-?[0-9.][0-9.eE+-]*+|true|false|null)"),
            QRegularExpression::DotMatchesEverythingOption);
        extra = QString::fromUtf8(_extraData.constData(), _extraData.size());
        extra.replace(password, QStringLiteral("\\1\"******\""));
        // A broken value replaced by the mask may leave JSON: then it is shown
        // as JSON, with all that password members hold masked.
        if (MaskedJsonWriter(extra.toUtf8()).write(json))
            extra = QString::fromUtf8(json);
    }
    return QStringLiteral("Task Sequence: %1, Task Id %2, Node Id %3 : %4 Node ID:%3 Extra Data:%5")
        .arg(_sequence)
        .arg(_taskId)
        .arg(_nodeId)
        .arg(QLatin1String(nca::taskDisplayText(_taskId)), extra);
}

void NCATask::load(KDbConnectionPtr connection, bool ownRowsOnly)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "Loading tasks from the database ...";
    bool anyNodeRow = false;
    {
        KSafeSqlQuery probe(connection->getDatabase(), true);
        probe.exec(QStringLiteral("SELECT NCA_TASKS_SEQUENCE,NODE_ID FROM NCA_TASKS LIMIT 1"));
        if (!probe.next()) {
            KLOG(NCA_LOG, KDebug::KDBG3) << "No tasks";
            return;
        }
        anyNodeRow = probe.value(1).toInt() == -1;
    }
    for (int attempt = 0; attempt < MAX_CLAIM_ATTEMPTS; ++attempt) {
        if (claimOnce(connection, ownRowsOnly, anyNodeRow))
            return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Every selected task was claimed by another node; will look again later";
}

bool NCATask::claimOnce(KDbConnectionPtr connection, bool ownRowsOnly, bool lockTable)
{
    // A failure rolls back what the scope began (never a caller's
    // transaction) before the lock is released.
    {
        NCATableLocker locker(connection, QStringLiteral("NCA_TASKS"));
        // Declared after the lock: commits before the lock is released.
        NCAMySQLCommitHelper transaction(connection);
        if (lockTable) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Locking TSD_TASKS table...";
            locker.lock();
        }
        // The node id is this configuration's integer, never outside text.
        const QString statement =
            ownRowsOnly ? QStringLiteral("SELECT * FROM NCA_TASKS WHERE NODE_ID IN(%1) AND IN_PROGRESS=0 "
                                         "ORDER BY NCA_TASKS_SEQUENCE ASC LIMIT 1")
                        : QStringLiteral("SELECT * FROM NCA_TASKS WHERE NODE_ID IN(%1, -1) AND IN_PROGRESS=0 "
                                         "ORDER BY NCA_TASKS_SEQUENCE ASC LIMIT 1");
        KSafeSqlQuery select(connection->getDatabase(), true);
        select.exec(statement.arg(_nodeId));
        if (!select.next()) {
            KLOG(NCA_LOG, KDebug::KDBG3) << "No tasks are available";
            return true;
        }
        const int thisNode = _config._nodeId;
        _sequence = select.value(0).toInt();
        _nodeId = select.value(1).toInt();
        _taskId = select.value(2).toInt();
        _extraData = select.value(3).toByteArray();
        _auditId = select.value(4).toInt();
        _inProgress = select.value(5).toInt() != 0;
        _ownerNodeId = select.value(6).toInt();
        select.finish();
        KLOG(NCA_LOG, routineLevel()) << "NCATask::load(): Loaded task:" << toString();

        KLOG(NCA_LOG, routineLevel()) << "Marking task as IN_PROGRESS, with OWNER_NODE_ID:" << thisNode << "...";
        // Only a row still unclaimed is taken: when another node claimed it
        // since the select, no row changes and this claim is void.
        KSafeSqlQuery claim(connection->getDatabase(), true);
        claim.prepare(QStringLiteral("update NCA_TASKS set IN_PROGRESS=1, OWNER_NODE_ID=:OWNER_NODE_ID "
                                     "WHERE NCA_TASKS_SEQUENCE=:NCA_TASKS_SEQUENCE AND IN_PROGRESS=0"));
        claim.bindValue(QStringLiteral(":OWNER_NODE_ID"), thisNode);
        claim.bindValue(QStringLiteral(":NCA_TASKS_SEQUENCE"), _sequence);
        claim.execWithRetries(NCA_LOG, 20);
        if (claim.numRowsAffected() != 1) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Task" << _sequence << "was claimed by another node";
            _sequence = -1;
            _taskId = -1;
            _nodeId = thisNode;
            _extraData.clear();
            _auditId = 0;
            _inProgress = false;
            _ownerNodeId = 0;
            return false;
        }
        KLOG(NCA_LOG, routineLevel()) << "Marking task as IN_PROGRESS, with OWNER_NODE_ID:" << thisNode
                                      << "... done";
        NCAEventDispatcher::get()->_currentAuditId = _auditId;
        return true;
    }
}

void NCATask::insert(KDbConnectionPtr connection)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    bool ok = false;
    QString error;
    try {
        query.prepare(QStringLiteral("INSERT INTO NCA_TASKS (NCA_TASKS_SEQUENCE, NODE_ID, TASK_ID, EXTRA_DATA) "
                                     "VALUES (NULL, :NODE_ID, :TASK_ID, :EXTRA_DATA)"));
        query.bindValue(QStringLiteral(":NODE_ID"), _nodeId);
        query.bindValue(QStringLiteral(":TASK_ID"), _taskId);
        query.bindValue(QStringLiteral(":EXTRA_DATA"), _extraData);
        ok = query.exec();
        if (!ok)
            error = query.lastError().text();
    } catch (const KException& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!ok)
        throw KException(QStringLiteral("Failed to insert new task: %1").arg(error));
    _sequence = query.lastInsertId().toInt();
}

void NCATask::erase(KDbConnectionPtr connection)
{
    if (_sequence == -1)
        throw KException(QStringLiteral("Unable to delete task: Invalid task sequence ID (-1)"));
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("delete from NCA_TASKS where NCA_TASKS_SEQUENCE=:NCA_TASKS_SEQUENCE"));
    query.bindValue(QStringLiteral(":NCA_TASKS_SEQUENCE"), _sequence);
    query.exec();
    if (query.numRowsAffected() == 1)
        KLOG(NCA_LOG, routineLevel()) << "Deleted task" << _sequence << toString() << "from the database";
    else
        KLOG(NCA_LOG, KDebug::KWARNING) << "Did not delete task" << _sequence << "as expected";
}

int NCATask::cleanup(KDbConnectionPtr connection, const NCAConfig& config, const QList<int>& held)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Cleaning up tasks for node" << config._nodeId;
    // Claims of joins, exports and the toolbar switch-off stay: their work
    // outlives a restart of the daemon.
    const QString keep = QStringLiteral(" TASK_ID NOT IN(%1, %2, %3, %4  ) ")
                             .arg(int(nca::Connect))
                             .arg(int(nca::JoinClusterFromUpgrade))
                             .arg(int(nca::ExportConfiguration))
                             .arg(int(nca::DisableReqbar));
    QStringList heldRows;
    for (int sequence : held)
        heldRows << QString::number(sequence);
    const QString keepHeld =
        heldRows.isEmpty() ? QString() : QStringLiteral(" AND NCA_TASKS_SEQUENCE NOT IN(%1) ").arg(heldRows.join(','));
    int deleted = 0;
    KDbTransaction::run(connection.Get(), 5, [&] {
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.prepare(QStringLiteral("delete from NCA_TASKS where IN_PROGRESS = 1 AND (NODE_ID=:NODE_ID OR "
                                     "OWNER_NODE_ID=:OWNER_NODE_ID) AND %1%2")
                          .arg(keep, keepHeld));
        query.bindValue(QStringLiteral(":NODE_ID"), config._nodeId);
        query.bindValue(QStringLiteral(":OWNER_NODE_ID"), config._nodeId);
        query.exec();
        deleted = query.numRowsAffected();
    });
    return deleted;
}

qint64 NCATask::getDatabaseTime(KDbConnection& connection)
{
    if (connection.isSQlite())
        return qint64(::time(nullptr));
    try {
        KSafeSqlQuery query(connection.getDatabase(), true);
        query.execWithRetries(QStringLiteral("SELECT UNIX_TIMESTAMP()"), NCA_LOG, 10);
        if (query.next())
            return query.value(0).toLongLong();
    } catch (const KException&) {
    }
    return qint64(::time(nullptr));
}

bool NCATask::shouldBroadcastTask(KDbConnectionPtr connection) const
{
    return _nodeId == -1 && !connection->isSQlite();
}

// --- Dispatcher ---

void NCATask::process(NCA& daemon, KDbConnection& connection)
{
    ConnectionPin pin(connection);
    KDbConnectionPtr handle(&connection, false);

    // Gates: a disabled node, or one being removed or disabled, runs only the
    // tasks that change that state; everything else is dropped. The clean-up
    // after a forced removal is the disconnect itself: were it dropped after
    // its shutdown slot was refused once, the node would never leave.
    const bool leaving = _taskId == nca::Disconnect || _taskId == nca::CleanupForceDisconnect;
    const char* ignored = nullptr;
    if (daemon._disablingServer && _taskId != nca::EnableServer && !leaving)
        ignored = "Server is disabled. Ignoring task:";
    else if (daemon._nodeStatusCode == nca::STATUS_PENDING_REMOVAL && !leaving && _taskId != nca::ForceDisconnect)
        ignored = "Server is pending removal. Ignoring task:";
    else if (daemon._nodeStatusCode == nca::STATUS_PENDING_DISABLE && _taskId != nca::DisableServer &&
             _taskId != nca::ForceDisconnect)
        ignored = "Server is pending disable. Ignoring task:";
    if (ignored) {
        KLOG(NCA_LOG, KDebug::KDBG1) << ignored << toString();
        erase(handle);
        return;
    }

    AuditIdReset auditIdReset;
    try {
        dispatch(daemon, connection, handle);
    } catch (const KException&) {
        // A failed task is never retried by the queue: its row goes.
        try {
            erase(handle);
        } catch (const KException&) {
        }
        throw;
    }
}

void NCATask::dispatch(NCA& daemon, KDbConnection& connection, KDbConnectionPtr handle)
{
    if (_taskId == nca::VoidTask) {
        erase(handle);
        return;
    }
    if (_taskId == nca::ReloadConfiguration) {
        reloadConfiguration();
        erase(handle);
        return;
    }
    const NCATaskDispatchTable::Entry* found = NCATaskDispatchTable::find(_taskId);
    if (!found) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Loaded an Unknown task :" << _taskId;
        erase(handle);
        return;
    }
    // A copy: the operation may enter rows of its own.
    const NCATaskDispatchTable::Entry entry = *found;

    int argument = entry.argument;
    if (_taskId == nca::RestartServer)
        argument = restartKindFromExtraData();
    else if (_taskId == nca::AddNewVhost)
        argument = _nodeId == -1 ? 1 : 0;

    bool done = true;
    if (_taskId == nca::AddNewVhost) {
        try {
            done = entry.run(*this, daemon, connection, argument);
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KERROR) << "Failed to add new vhost:" << e.what();
        }
    } else {
        done = entry.run(*this, daemon, connection, argument);
    }

    if (entry.rowEnd == NCATaskDispatchTable::EraseAfter)
        erase(handle);
    if (_taskId == nca::DisableServer && done)
        daemon._nodeStatusCode = nca::STATUS_DISABLED;
    if (!done && entry.requeueMessage)
        requeue(handle, entry.requeueMessage, entry.requeueError);
}

void NCATask::requeue(KDbConnectionPtr handle, const char* message, const char* errorText)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << message;
    try {
        insert(handle);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << errorText << e.what();
    }
}

void NCATask::reloadConfiguration()
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Reloading configuration...";
    if (NCAConfig::s_running) {
        NCAConfig::s_running->loadINISettings();
        NCANeighbourServices::get().pauseScheduler();
        NCANeighbourServices::get().startScheduler(*NCAConfig::s_running);
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Reloading configuration... done";
}

int NCATask::restartKindFromExtraData() const
{
    try {
        KJSONRoot root(_extraData);
        const KJSONElement top = root.toElement();
        if (!top.isArray() || top.arraySize() < 1)
            throw KException(QStringLiteral("not an array with a first item"));
        const KJSONElement kind = top.arrayItem(0);
        if (kind.getType() != KJSONElement::Number || kind.toDouble() != double(kind.toInt()))
            throw KException(QStringLiteral("the first item is not an integer"));
        return kind.toInt();
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Wrong extra data passed to command 'RestartServer', expected Array, "
                                           "received:"
                                        << QString::fromUtf8(_extraData) << "." << e.what();
    }
    // The restart handler's rule for a kind it does not know applies.
    return -1;
}

// --- Shared operations of the handlers ---

void NCATask::broadcast(KDbConnectionPtr connection, int taskId, const NCAConfig* config, const QByteArray& extraData,
                        bool includeThisNode)
{
    if (connection->isSQlite()) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Kovo Server is in single server mode, broadcast is not needed";
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Broadcasting task id:" << taskId << "to other members in the cluster";
    const NCAConfig& used = config ? *config : _config;
    for (const NCANodeStatus& member : NCANodeStatus::getAllNodes(connection)) {
        if (!includeThisNode && member.nodeId() == used._nodeId)
            continue;
        NCATask copy(used, _context);
        copy._taskId = taskId;
        copy._nodeId = member.nodeId();
        copy._extraData = extraData;
        copy.insert(connection);
    }
}

void NCATask::sendReply(KDbConnectionPtr connection, const KJSONRoot& document)
{
    const QString body = document.toElement().format(true);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Sending reply with body:" << body;
    NCAReply reply;
    reply._taskSequence = _sequence;
    reply._taskId = _taskId;
    reply._nodeId = _config._nodeId;
    reply._body = body.toLocal8Bit();
    reply.update(connection);
}

void NCATask::sendResultReply(KDbConnectionPtr connection, int code, const QString& message)
{
    KJSONRoot document(6);
    KJSONElement root = document.toElement();
    root.append(QStringLiteral("success"), code);
    root.append(QStringLiteral("message"), message);
    sendReply(connection, document);
}

void NCATask::sendRequestToRandomServer(KDbConnectionPtr connection, int taskId, const QByteArray& extraData)
{
    for (const NCANodeStatus& member : NCANodeStatus::getAllNodes(connection)) {
        if (member.nodeId() == _config._nodeId)
            continue;
        NCATask request(_config, _context);
        request._taskId = taskId;
        request._nodeId = member.nodeId();
        request._extraData = extraData;
        request.insert(connection);
        KLOG(NCA_LOG, KDebug::KDBG1) << "Sent request to node" << member.nodeId() << "with task id" << taskId;
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Could not sendRequestToRandomServer: unable to locate server";
}

void NCATask::fixNodeStatus(KDbConnectionPtr connection, NCAConfig& config, const NCAContext& context)
{
    if (!NCAMessage::listDaemonMessagesByNode(connection, config._nodeId).isEmpty())
        return;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Clearing restart required marker...";
    NCANodeRestartEvent event(9, &config, connection.Get());
    event._appsRedeployInProgress = context.appsRedeployInProgress;
    NCAEventDispatcher::get()->processEvent(event);
}

void NCATask::normalizePath(QString& path)
{
    QString text = path.trimmed();
    if (text.endsWith(QLatin1Char('"')))
        text.chop(1);
    if (text.startsWith(QLatin1Char('"')))
        text.remove(0, 1);
    text = QDir::toNativeSeparators(text);
    if (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    path = text;
}
