// A process that passes for a daemon in the tests of how a daemon is told:
// it names itself (--comm), writes and locks a pid file (--pid-file) and
// listens at sockets (--listen), as the daemon does or as any process of the
// daemon's user could. It says "ready" on standard output once it holds
// everything, holds it until its standard input ends (two minutes at most),
// then writes "<connections> <bytes>": what came in at its sockets.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{
int fail(const char* what, const char* path)
{
    std::fprintf(stderr, "daemon stand-in: cannot %s %s: %s\n", what, path, std::strerror(errno));
    return 2;
}

int listenAt(const char* path)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path)
        return -1;
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path, 0777) != 0 || ::listen(fd, 64) != 0)
        return -1;
    return fd;
}

long long nowMs()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<int> listeners;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--comm") {
            if (::prctl(PR_SET_NAME, value, 0, 0, 0) != 0)
                return fail("take the name", value);
        } else if (option == "--pid-file") {
            const int fd = ::open(value, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            const std::string pid = std::to_string(::getpid());
            struct flock lock;
            std::memset(&lock, 0, sizeof lock);
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || ::write(fd, pid.data(), pid.size()) != ssize_t(pid.size()) ||
                ::fcntl(fd, F_OFD_SETLK, &lock) != 0)
                return fail("write and lock", value);
        } else if (option == "--listen") {
            const int fd = listenAt(value);
            if (fd < 0)
                return fail("listen at", value);
            listeners.push_back(fd);
        } else {
            std::fprintf(stderr, "daemon stand-in: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<int> peers;
    int connections = 0;
    long long received = 0;
    const long long deadline = nowMs() + 120000;
    bool released = false;
    while (!released && nowMs() < deadline) {
        std::vector<pollfd> entries{{0, POLLIN, 0}};
        for (int fd : listeners)
            entries.push_back({fd, POLLIN, 0});
        for (int fd : peers)
            entries.push_back({fd, POLLIN, 0});
        if (::poll(entries.data(), nfds_t(entries.size()), 1000) < 0 && errno != EINTR)
            break;
        released = entries[0].revents != 0;
        for (int fd : listeners) {
            int peer;
            while ((peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                ++connections;
                peers.push_back(peer);
            }
        }
        for (size_t i = 0; i < peers.size();) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(peers[i], buffer, sizeof buffer, 0)) > 0)
                received += n;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(peers[i]);
                peers.erase(peers.begin() + long(i));
            } else {
                ++i;
            }
        }
    }
    std::printf("%d %lld\n", connections, received);
    return released ? 0 : 3;
}
