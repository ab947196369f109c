/*
 * Plays a daemon on its channel with scripted answers, and keeps every command it receives for the
 * test to inspect. Commands enter through getDaemonStatus() for the status and doHandleCommand()
 * for the rest; both record the command, take the next reply for its type, sit out the reply's
 * delay and then answer. _mutex guards the scripts, directives, commands and stop flag. _changed
 * wakes both waitForCommands() and a delay that stop() cuts short.
 */
#include "TestChannelDaemon.h"

#include "KJSONRoot.h"
#include "KNamedPipe.h"
#include "NCAIpcProtocol.h"
#include "TestWait.h"

#include <chrono>
#include <cstring>
#include <thread>

TestChannelDaemon::Reply TestChannelDaemon::Reply::none(int delayMs)
{
    Reply reply;
    reply.delayMs = delayMs;
    return reply;
}

TestChannelDaemon::Reply TestChannelDaemon::Reply::statusReply(int code, int customCode, const QString& text,
                                                               int delayMs)
{
    Reply reply;
    reply.kind = Status;
    reply.status = NCADaemonStatus(code, customCode, text);
    reply.delayMs = delayMs;
    return reply;
}

TestChannelDaemon::Reply TestChannelDaemon::Reply::directives(int delayMs)
{
    Reply reply;
    reply.kind = Directives;
    reply.delayMs = delayMs;
    return reply;
}

TestChannelDaemon::Reply TestChannelDaemon::Reply::rawBytes(const QByteArray& bytes, int delayMs)
{
    Reply reply;
    reply.kind = Raw;
    reply.raw = bytes;
    reply.delayMs = delayMs;
    return reply;
}

TestChannelDaemon::Reply TestChannelDaemon::Reply::rawFrame(const QByteArray& body, int delayMs)
{
    // Puts a correct length in front of the body, whereas rawBytes() sends its bytes as they are
    // and so can also script a broken frame.
    return rawBytes(TestChannelDaemon::frame(body), delayMs);
}

QByteArray TestChannelDaemon::frame(const QByteArray& body)
{
    // The header is the body's length as four bytes in the machine's own byte order, not counting
    // itself: a body of 5 bytes makes a frame of 9.
    const qint32 length = body.size();
    QByteArray bytes(int(sizeof(length)), Qt::Uninitialized);
    std::memcpy(bytes.data(), &length, sizeof(length));
    return bytes + body;
}

TestChannelDaemon::TestChannelDaemon(const QString& daemon, KDebug::StreamId log)
    : NCAIpcServer(log), _daemon(daemon)
{
    // Each default is a single reply, which nextReply() repeats without end. A type with no entry
    // gets no answer, such as type 3 for "statsd".
    _scripts[0] = {Reply::statusReply(0)};
    if (daemon != QLatin1String("statsd"))
        _scripts[3] = {Reply::directives()};
    if (daemon == QLatin1String("apd")) {
        _scripts[2] = {Reply::statusReply(NCADaemonStatus::STATUS_RELOADING)};
        _scripts[4] = _scripts[9] = _scripts[10] = {Reply::statusReply(0)};
    } else if (daemon == QLatin1String("taskd")) {
        _scripts[2] = {Reply::statusReply(NCADaemonStatus::STATUS_RELOADING)};
    } else if (daemon == QLatin1String("sessd")) {
        _scripts[1] = {Reply::statusReply(NCADaemonStatus::STATUS_SHUTTING_DOWN)};
        _scripts[2] = {Reply::statusReply(NCADaemonStatus::STATUS_RELOADING)};
    }
}

TestChannelDaemon::~TestChannelDaemon()
{
    stop();
}

bool TestChannelDaemon::start(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Cleared so that delays hold again when the same object is started after a stop().
        _stopping = false;
    }
    startServer(channelName());
    return TestWait::waitUntil([this] { return isListening(); }, timeoutMs, 5);
}

void TestChannelDaemon::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Set before stopServer(), so that a handler inside delay() gives up its wait at once
        // instead of sitting it out.
        _stopping = true;
    }
    _changed.notify_all();
    stopServer();
}

QByteArray TestChannelDaemon::socketPath() const
{
    return KNamedPipe::socketPath(channelName());
}

void TestChannelDaemon::script(int type, const QList<Reply>& replies)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Replaces what was left of the old script; an empty list silences the type.
    _scripts[type] = replies;
}

void TestChannelDaemon::setDirective(const QString& name, const QString& value)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _directives[name] = value;
}

QList<TestChannelDaemon::Command> TestChannelDaemon::commands() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _commands;
}

QList<int> TestChannelDaemon::commandTypes() const
{
    QList<int> types;
    // commands() returns a copy made under the lock, so the loop runs without holding it.
    for (const Command& command : commands())
        types << command.type;
    return types;
}

bool TestChannelDaemon::waitForCommands(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(_mutex);
    // Counts from the last clearCommands() and returns at once when enough have already come;
    // false means the time ran out.
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _commands.size() >= count; });
}

void TestChannelDaemon::clearCommands()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _commands.clear();
}

TestChannelDaemon::Reply TestChannelDaemon::nextReply(int type)
{
    std::lock_guard<std::mutex> lock(_mutex);
    QList<Reply>& queue = _scripts[type];
    if (queue.isEmpty())
        return Reply::none();
    // The last reply stays in the queue and repeats: a script of A and B answers A, B, B and so
    // on.
    return queue.size() > 1 ? queue.takeFirst() : queue.first();
}

void TestChannelDaemon::record(const Command& command)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _commands << command;
    }
    _changed.notify_all();
}

void TestChannelDaemon::delay(int ms)
{
    if (ms <= 0)
        return;
    std::unique_lock<std::mutex> lock(_mutex);
    // Waiting on the condition releases _mutex, so commands can still be recorded and scripts
    // changed meanwhile. A wake-up from record() only checks _stopping again and the wait goes on.
    _changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return _stopping; });
}

NCADaemonStatus TestChannelDaemon::getDaemonStatus()
{
    Command command;
    command.type = 0;
    // Recorded before the delay, so a test can see that the command arrived while its answer is
    // still held back.
    record(command);
    const Reply reply = nextReply(0);
    delay(reply.delayMs);
    // The server answers the status command itself; only a status can be scripted.
    return reply.status;
}

bool TestChannelDaemon::doHandleCommand(KNamedPipe& connection, const KJSONRoot& request)
{
    const KJSONElement document = request.toElement();
    Command command;
    command.type = document.namedObject(QStringLiteral("type")).toInt();
    if (document.hasObject(QStringLiteral("directives")))
        command.directives = document.namedObject(QStringLiteral("directives")).toStringList();
    command.json = document.format(false).toUtf8();
    record(command);

    const Reply reply = nextReply(command.type);
    delay(reply.delayMs);
    NCAIpcProtocol protocol(logStream());
    switch (reply.kind) {
    // Nothing is sent, which leaves the client to its own time limit.
    case Reply::None:
        break;
    case Reply::Status:
        protocol.sendResponse(&connection, reply.status);
        break;
    case Reply::Directives: {
        // Filled under the lock but sent after it is released, so a slow client does not block the
        // test's calls. A name never given to setDirective() is still sent, with a default value.
        NCAIpcProtocol::DirectiveValues_t values;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (const QString& name : command.directives)
                values.insert(name, _directives.value(name));
        }
        protocol.sendDirectivesValue(&connection, values);
        break;
    }
    case Reply::Raw: {
        // The bytes go out without a header from here; rawFrame() has already put one in.
        quint64 written = 0;
        connection.write(reply.raw.constData(), quint64(reply.raw.size()), written, 0);
        break;
    }
    }
    return true;
}
