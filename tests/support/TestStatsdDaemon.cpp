#include "TestStatsdDaemon.h"

#include "KException.h"
#include "KMessageGenerator.h"
#include "KSocketBase.h"

#include <QtCore/QDataStream>
#include <QtCore/QFile>
#include <QtCore/QIODevice>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
/// Keeps a message's body bytes whatever its type.
class RawEntry : public KMessageBase
{
public:
    explicit RawEntry(Type_t type) : KMessageBase(type) {}
    void fromByteArray(QDataStream& stream) override { body = stream.device()->readAll(); }
    void toByteArray(QDataStream& stream) override { stream.writeRawData(body.constData(), body.size()); }
    void sum(const QSharedPointer<KMessageBase>&) override {}
    QString getTypeIndentifier() const override { return QString(); }
    void copy(const QSharedPointer<KMessageBase>&) override {}
    QString toString() const override { return QString::fromLatin1(body.toHex()); }
    QByteArray body;
};

class RawGenerator : public KMessageGenerator
{
public:
    KMessagePtr allocate(KMessageBase::Type_t type) override { return KMessagePtr(new RawEntry(type)); }
};
} // namespace

TestStatsdDaemon::TestStatsdDaemon(const QString& socketPath, Mode mode) : _path(socketPath), _mode(mode)
{
    _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(socketPath);
    std::memcpy(address.sun_path, bytes.constData(), std::min(sizeof(address.sun_path) - 1, size_t(bytes.size())));
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_listener, 16) != 0)
        throw KException(QStringLiteral("statsd stand-in cannot listen at %1").arg(socketPath));
    if (::pipe2(_wake, O_CLOEXEC) != 0)
        throw KException("statsd stand-in: no pipe");
    _thread = std::thread([this] { serve(); });
}

TestStatsdDaemon::~TestStatsdDaemon()
{
    const char byte = 'q';
    if (::write(_wake[1], &byte, 1) != 1) {
        // the thread still ends when the pipe closes below
    }
    _thread.join();
    ::close(_wake[0]);
    ::close(_wake[1]);
    ::close(_listener);
    QFile::remove(_path);
}

void TestStatsdDaemon::serve()
{
    std::map<int, std::pair<std::unique_ptr<KSocketBase>, int>> connections; // fd -> socket, frames read
    RawGenerator generator;
    for (;;) {
        std::vector<pollfd> fds{{_wake[0], POLLIN, 0}, {_listener, POLLIN, 0}};
        if (_mode == Read)
            for (const auto& c : connections)
                fds.push_back({c.first, POLLIN, 0});
        if (::poll(fds.data(), nfds_t(fds.size()), 1000) < 0)
            continue;
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // A sender that stops in the middle of a frame cannot hold the stand-in.
                timeval limit{10, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                connections[fd] = {std::unique_ptr<KSocketBase>(new KSocketBase(fd)), 0};
                ++_accepted;
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            auto found = connections.find(fds[i].fd);
            bool close = false;
            try {
                const KMessageList messages = found->second.first->readMessages(&generator);
                QList<Entry> frame;
                for (const KMessagePtr& message : messages)
                    frame.append({message->getMessageType(), static_cast<RawEntry*>(message.data())->body});
                {
                    std::lock_guard<std::mutex> guard(_mutex);
                    _frames.append(frame);
                }
                _changed.notify_all();
                close = _closeAfter > 0 && ++found->second.second >= _closeAfter;
            } catch (const KException&) {
                close = true;
            }
            if (close) {
                connections.erase(found);
                {
                    std::lock_guard<std::mutex> guard(_mutex);
                    ++_closed;
                }
                _changed.notify_all();
            }
        }
    }
}

QList<QList<TestStatsdDaemon::Entry>> TestStatsdDaemon::frames() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _frames;
}

bool TestStatsdDaemon::waitForFrames(int count, int ms) const
{
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return _frames.size() >= count; });
}

bool TestStatsdDaemon::waitForClosed(int count, int ms) const
{
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return _closed >= count; });
}
