#ifndef BENCHFORKEDHOST_H
#define BENCHFORKEDHOST_H

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

/// Reads or writes exactly `size` bytes of a pipe; false when it closed.
inline bool benchReadAll(int fd, void* data, size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

inline bool benchWriteAll(int fd, const void* data, size_t size)
{
    return ::write(fd, data, size) == ssize_t(size);
}

inline double benchMedian(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// The benchmark program's main: a host process that ended must not end the
/// program through its pipe, and a case that could not run fails it.
/// `afterRun` releases what the benchmarks kept.
inline int benchMainWithForkedHosts(int argc, char** argv, const std::function<void()>& afterRun = {})
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    signal(SIGPIPE, SIG_IGN);
    const bool allRan = benchRunSpecifiedAllRan();
    if (afterRun)
        afterRun();
    benchmark::Shutdown();
    return allRan ? 0 : 1;
}

/// A process forked to serve orders over a pipe and answer each, as a
/// worker that starts its extensions once in its life. `Order` and `Answer`
/// are plain values; a value-initialised `Order` tells the process to end.
template <typename Order, typename Answer>
class BenchForkedHost
{
public:
    ~BenchForkedHost() { stop(); }

    /// Forks; the child runs `serve(orders, answers)` and leaves with its
    /// result, without the parent's destructors. It first writes one byte,
    /// 1 when it is ready to serve.
    bool start(const std::function<int(int orders, int answers)>& serve)
    {
        int orders[2], answers[2];
        if (pipe(orders) != 0 || pipe(answers) != 0)
            return false;
        fflush(nullptr);
        _pid = fork();
        if (_pid < 0)
            return false;
        if (_pid == 0) {
            ::close(orders[1]);
            ::close(answers[0]);
            _exit(serve(orders[0], answers[1]));
        }
        ::close(orders[0]);
        ::close(answers[1]);
        _orders = orders[1];
        _answers = answers[0];
        char started = 0;
        return benchReadAll(_answers, &started, 1) && started == 1;
    }

    bool run(const Order& order, Answer* out)
    {
        return benchWriteAll(_orders, &order, sizeof order) && benchReadAll(_answers, out, sizeof *out);
    }

    void stop()
    {
        if (_pid <= 0)
            return;
        const Order end{};
        if (!benchWriteAll(_orders, &end, sizeof end))
            kill(_pid, SIGKILL);
        int status = 0;
        waitpid(_pid, &status, 0);
        ::close(_orders);
        ::close(_answers);
        _pid = -1;
    }

private:
    pid_t _pid = -1;
    int _orders = -1;
    int _answers = -1;
};

#endif // BENCHFORKEDHOST_H
