#ifndef TESTCHANNELCLIENT_H
#define TESTCHANNELCLIENT_H

#include "KNamedPipeClient.h"

#include <QtCore/QByteArray>

#include <gtest/gtest.h>

#include <cstring>

/// A bare client of a daemon's channel that writes and reads raw frames.
/// Header-only: tests that use it link NcaClient themselves.
class TestChannelClient
{
public:
    explicit TestChannelClient(const char* channel) : _pipe(channel) {}
    bool connect() { return _pipe.connect(5); }
    void send(const QByteArray& bytes)
    {
        quint64 written = 0;
        ASSERT_TRUE(_pipe.write(bytes.constData(), quint64(bytes.size()), written, 0));
        ASSERT_EQ(written, quint64(bytes.size()));
    }
    /// The body of the next frame; null when none comes within the time.
    QByteArray reply(int timeoutSec = 10)
    {
        QByteArray header;
        QByteArray body;
        if (!_pipe.readMsg(4, header, timeoutSec))
            return QByteArray();
        qint32 length = 0;
        std::memcpy(&length, header.constData(), 4);
        if (!_pipe.readMsg(quint64(length), body, timeoutSec))
            return QByteArray();
        return body.isNull() ? QByteArray("") : body;
    }
    /// True when the server closed the connection within the time.
    bool closedByServer(int timeoutSec = 10)
    {
        QByteArray ignored;
        _pipe.readMsg(1, ignored, timeoutSec);
        return _pipe.isLostConnection();
    }
    KNamedPipeClient& pipe() { return _pipe; }

private:
    KNamedPipeClient _pipe;
};

#endif // TESTCHANNELCLIENT_H
