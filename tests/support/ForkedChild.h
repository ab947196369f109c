#ifndef FORKEDCHILD_H
#define FORKEDCHILD_H

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <cstdio>
#include <exception>
#include <functional>
#include <sys/wait.h>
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

/// Waits for a child started with start(); its exit code, or 128 + signal.
inline int wait(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

/// Runs `body` in a child with its standard output and error captured.
inline Result run(const std::function<int()>& body)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const pid_t pid = start([&]() {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(err), 2);
        return body();
    });
    Result result;
    result.exitCode = wait(pid);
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
} // namespace ForkedChild

#endif // FORKEDCHILD_H
