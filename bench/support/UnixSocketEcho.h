#ifndef UNIXSOCKETECHO_H
#define UNIXSOCKETECHO_H

// The reference of the channel benchmarks: a raw Unix-socket ping-pong that
// moves a request's and a reply's byte counts, with a thread that echoes.
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class UnixSocketEcho
{
public:
    UnixSocketEcho(size_t requestSize, size_t replySize)
        : _request(requestSize, 'q'), _reply(replySize), _ok(::socketpair(AF_UNIX, SOCK_STREAM, 0, _fds) == 0)
    {
        if (!_ok)
            return;
        _echo = std::thread([this, requestSize, replySize] {
            std::vector<char> request(requestSize);
            const std::vector<char> reply(replySize, 'r');
            while (readExactly(_fds[1], request.data(), requestSize))
                ::send(_fds[1], reply.data(), replySize, MSG_NOSIGNAL);
        });
    }
    ~UnixSocketEcho()
    {
        if (!_ok)
            return;
        ::shutdown(_fds[0], SHUT_RDWR);
        _echo.join();
        ::close(_fds[0]);
        ::close(_fds[1]);
    }
    UnixSocketEcho(const UnixSocketEcho&) = delete;
    UnixSocketEcho& operator=(const UnixSocketEcho&) = delete;

    bool ok() const { return _ok; }
    /// One request out and its reply back.
    bool roundTrip()
    {
        ::send(_fds[0], _request.data(), _request.size(), MSG_NOSIGNAL);
        return readExactly(_fds[0], _reply.data(), _reply.size());
    }

private:
    static bool readExactly(int fd, char* buffer, size_t size)
    {
        for (size_t done = 0; done < size;) {
            const ssize_t count = ::read(fd, buffer + done, size - done);
            if (count <= 0)
                return false;
            done += size_t(count);
        }
        return true;
    }

    std::vector<char> _request;
    std::vector<char> _reply;
    int _fds[2] = {-1, -1};
    bool _ok;
    std::thread _echo;
};

#endif // UNIXSOCKETECHO_H
