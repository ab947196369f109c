#ifndef FORKEDCHILD_H
#define FORKEDCHILD_H

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

/// Runs code in real forked processes. The child's body returns its exit code
/// (0 = success) and reports failures on its standard error; gtest assertions
/// inside a child do not reach the parent.
namespace ForkedChild
{
struct Result
{
    int exitCode = -1; ///< 128 + signal number when the child was killed
    QByteArray out;
    QByteArray err;
};

/// Starts `body` in a child and returns its pid without waiting.
inline pid_t start(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    int rc = 99;
    try {
        rc = body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "uncaught exception in child: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "uncaught exception in child\n");
    }
    std::fflush(nullptr);
    ::_exit(rc);
}

/// What wait() gives for a child that did not end in time (it is killed).
const int TimedOut = -2;

/// Waits for a child started with start(); its exit code, or 128 + signal.
/// A child still running after `timeoutMs` is killed and gives TimedOut, so a
/// child stuck on a gate fails its test instead of hanging it; -1 when there
/// is no such child.
inline int wait(pid_t pid, int timeoutMs = 120000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        const pid_t rc = ::waitpid(pid, &status, WNOHANG);
        if (rc == pid)
            break;
        if (rc < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "child %d still running after %d ms: killed\n", int(pid), timeoutMs);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return TimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

/// A pipe one process blocks on until another writes to it. Each side closes
/// the end it does not use (closeReadEnd / closeWriteEnd) after the fork, so
/// that a writer that ends without opening the gate gives its reader end of
/// file at once; every wait is bounded all the same.
class Gate
{
public:
    Gate()
    {
        if (::pipe(_fds) != 0)
            _fds[0] = _fds[1] = -1;
    }
    ~Gate()
    {
        closeReadEnd();
        closeWriteEnd();
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    bool isValid() const { return _fds[0] >= 0 || _fds[1] >= 0; }
    void closeReadEnd() { closeEnd(0); }
    void closeWriteEnd() { closeEnd(1); }
    /// Lets `waiters` waiting processes through; false when none is left
    /// to wait (every reader gone), which then costs no SIGPIPE.
    bool open(int waiters = 1)
    {
        sigset_t pipe;
        sigset_t before;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &before);
        bool opened = true;
        for (int i = 0; opened && i < waiters; ++i)
            opened = ::write(_fds[1], "x", 1) == 1;
        // The signal a write to a gone reader raised is taken here, unless one was pending already.
        const timespec now{0, 0};
        if (!opened && errno == EPIPE && !sigismember(&before, SIGPIPE))
            sigtimedwait(&pipe, nullptr, &now);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return opened;
    }
    /// True when let through; false when every writer went away first or
    /// `timeoutMs` ran out.
    bool waitOpen(int timeoutMs = 60000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{_fds[0], POLLIN, 0};
            const int ready = ::poll(&p, 1, int(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char c;
            ssize_t n;
            while ((n = ::read(_fds[0], &c, 1)) < 0 && errno == EINTR) {
            }
            return n == 1;
        }
    }

private:
    void closeEnd(int end)
    {
        if (_fds[end] >= 0)
            ::close(_fds[end]);
        _fds[end] = -1;
    }
    int _fds[2];
};

/// Runs `body` in a child with its standard output and error captured.
inline Result run(const std::function<int()>& body, int timeoutMs = 120000)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const pid_t pid = start([&]() {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(err), 2);
        return body();
    });
    Result result;
    result.exitCode = wait(pid, timeoutMs);
    for (auto [file, target] : {std::make_pair(out, &result.out), std::make_pair(err, &result.err)}) {
        std::rewind(file);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            target->append(buffer, int(n));
        std::fclose(file);
    }
    return result;
}

/// Runs a test's body in a child, for what a process keeps once it is set
/// (a choice made once, a catalogue loaded once): each test then starts from
/// a fresh process whatever ran before it. gtest's assertions work in the
/// body; the test fails with the child's report when one of them failed, or
/// when the child died or did not end within `timeoutMs`.
inline void runTest(const std::function<void()>& body, int timeoutMs = 120000)
{
    const Result result = run(
        [&]() {
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        timeoutMs);
    EXPECT_EQ(result.exitCode, 0) << "in the child:\n" << result.out.constData() << result.err.constData();
}
} // namespace ForkedChild

#endif // FORKEDCHILD_H
