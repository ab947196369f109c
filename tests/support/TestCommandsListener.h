#ifndef TESTCOMMANDSLISTENER_H
#define TESTCOMMANDSLISTENER_H

#include "KMCommand.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

/// A stand-in for the event daemon's commands socket: accepts connections on a
/// Unix socket, reads framed commands on a thread of its own, keeps each raw
/// message and its decoded command, and answers the framed text "reply" as
/// the daemon does, unless told to stay silent (a stuck daemon).
class TestCommandsListener
{
public:
    explicit TestCommandsListener(const QString& unixPath);
    ~TestCommandsListener();
    TestCommandsListener(const TestCommandsListener&) = delete;
    TestCommandsListener& operator=(const TestCommandsListener&) = delete;

    bool isListening() const { return _fd != -1; }
    const QString& unixPath() const { return _unixPath; }

    /// While off, commands are read and kept but not answered.
    void setAnswering(bool answering);
    /// Waits until at least `count` messages have arrived; false on time-out.
    bool waitForMessages(int count, int timeoutMs = 30000);
    QList<QByteArray> messages() const;
    /// The decoded commands; a message that does not decode has type CT_NONE.
    QList<KMCommand> commands() const;
    int acceptedConnections() const;

private:
    void run();
    bool readFrom(int fd, QByteArray& pending);

    QString _unixPath;
    int _fd = -1;
    int _wakePipe[2] = {-1, -1};

    mutable std::mutex _mutex;
    std::condition_variable _arrived;
    QList<QByteArray> _messages;
    std::vector<int> _clients;
    int _accepted = 0;
    bool _answering = true;
    bool _stop = false;
    std::thread _thread;
};

#endif // TESTCOMMANDSLISTENER_H
