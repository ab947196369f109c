#ifndef TESTCHANNELDAEMON_H
#define TESTCHANNELDAEMON_H

#include "KDebug.h"
#include "NCAIpcServer.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <condition_variable>
#include <mutex>

/// A sibling daemon (or the outside session or statistics daemon) on its
/// channel to the node agent, for tests: the real channel server, serving
/// "nca_<daemon>" with replies scripted per command type, recording every
/// command it gets.
///
/// Default replies, as the daemons answer: every daemon answers status 0 to
/// command 0 and, except the statistics daemon, directive values to 3;
/// "apd" answers 13 to 2 and 0 to 4, 9 and 10; "taskd" 13 to 2; "sessd" 7 to 1
/// and 13 to 2; anything else gets no answer.
class TestChannelDaemon : public NCAIpcServer
{
public:
    struct Reply
    {
        enum Kind
        {
            None,       ///< no answer
            Status,     ///< a status reply
            Directives, ///< the values of the asked directives (empty when not set)
            Raw         ///< these bytes as they are, frame header included
        };
        Kind kind = None;
        NCADaemonStatus status;
        QByteArray raw;
        /// Waited before answering (or not answering); cut short when the
        /// stand-in stops.
        int delayMs = 0;

        static Reply none(int delayMs = 0);
        static Reply statusReply(int code, int customCode = 0, const QString& text = QString(), int delayMs = 0);
        static Reply directives(int delayMs = 0);
        static Reply rawBytes(const QByteArray& bytes, int delayMs = 0);
        /// A whole frame: the body with its length in front.
        static Reply rawFrame(const QByteArray& body, int delayMs = 0);
    };

    struct Command
    {
        int type = -1;
        /// The names of a directive query.
        QStringList directives;
        /// The request as the daemon parsed it, compact (empty for the status command).
        QByteArray json;
    };

    /// `daemon` is one of "apd", "taskd", "eventd", "sessd", "statsd".
    explicit TestChannelDaemon(const QString& daemon, KDebug::StreamId log = KDebug::STDERR);
    ~TestChannelDaemon() override;

    /// Starts serving (again, after `stop`) and waits until the socket
    /// listens; false when it does not within the time.
    bool start(int timeoutMs = 10000);
    /// Stops serving; the socket file goes.
    void stop();

    /// The answers to a command type, used in turn; the last one stays in
    /// force. An empty list means no answer.
    void script(int type, const QList<Reply>& replies);
    void setDirective(const QString& name, const QString& value);

    QList<Command> commands() const;
    /// The types of the commands so far, in order.
    QList<int> commandTypes() const;
    bool waitForCommands(int count, int timeoutMs = 10000) const;
    void clearCommands();

    const QString& daemon() const { return _daemon; }
    QByteArray channelName() const { return "nca_" + _daemon.toLatin1(); }
    QByteArray socketPath() const;
    /// A whole frame: the body with its length in front, in host order.
    static QByteArray frame(const QByteArray& body);

    NCADaemonStatus getDaemonStatus() override;
    bool doHandleCommand(KNamedPipe& connection, const KJSONRoot& request) override;

private:
    Reply nextReply(int type);
    void record(const Command& command);
    /// Sleeps up to `ms` unless the stand-in stops meanwhile.
    void delay(int ms);

    QString _daemon;
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    QMap<int, QList<Reply>> _scripts;
    QMap<QString, QString> _directives;
    QList<Command> _commands;
    bool _stopping = false;
};

#endif // TESTCHANNELDAEMON_H
