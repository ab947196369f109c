#ifndef BENCHREQUESTHOST_H
#define BENCHREQUESTHOST_H

#include "BenchForkedHost.h"
#include "KovoHost.h"
#include "TestInstallation.h"

#include <QtCore/QByteArrayList>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

/// Work a host's process does after each request besides the host (a floor
/// the benchmark sets beside the measured code); none when empty.
typedef std::function<void()> BenchAfterRequest;

/// The requests counted under callgrind (bench/extensions/toolbar/request-instructions.sh
/// collects only inside this function).
__attribute__((noinline)) inline void benchRequestInstructionBlock(KovoHost& host, const QJsonObject& request, int count,
                                                                   const BenchAfterRequest& after = BenchAfterRequest())
{
    for (int i = 0; i < count; ++i) {
        benchmark::DoNotOptimize(host.runRequest(request));
        if (after)
            after();
    }
}

/// A request host in a forked process, as a PHP worker that starts its
/// extensions once in its life: runs a block of the request when told (an
/// int, 0 ends it) and answers with the microseconds per request. A warm-up
/// check, when given, sees the bodies of a few requests before it serves:
/// false refuses the start (a host that does not do what it is measured for).
class BenchRequestHost
{
public:
    typedef std::function<bool(const QString& body)> WarmUpCheck;

    bool start(const KovoHost::Options& options, const QJsonObject& request, const WarmUpCheck& check = WarmUpCheck(),
               const BenchAfterRequest& after = BenchAfterRequest())
    {
        return _process.start([options, request, check, after](int orders, int answers) {
            return serve(options, request, check, after, orders, answers);
        });
    }
    bool run(int count, double* perRequest) { return _process.run(count, perRequest); }

    /// A fresh installation for the benchmark; none (the benchmark skipped) when it cannot be laid out.
    static std::unique_ptr<TestInstallation> installation(benchmark::State& state)
    {
        std::unique_ptr<TestInstallation> install;
        try {
            install.reset(new TestInstallation);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        return install;
    }
    /// A web server's worker over the installation: the extensions' files in
    /// `confDir` (the installation's etc/ unless given) and its conf.d.
    static KovoHost::Options workerOptions(const TestInstallation& install, const QString& confDir = QString())
    {
        KovoHost::Options o;
        o.recordCalls = false;
        o.sapiName = QStringLiteral("apache2handler");
        o.engineVersion = QStringLiteral("7.2");
        o.defines << QStringLiteral("kovo.conf_dir=%1")
                         .arg(confDir.isEmpty() ? install.path(QStringLiteral("etc")) : confDir)
                  << QStringLiteral("kovo.ini_scandir=conf.d")
                  << QStringLiteral("kovo.log_dir=%1").arg(install.path(QStringLiteral("var/log")))
                  << QStringLiteral("kovo.install_dir=%1").arg(install.root());
        return o;
    }
    /// Instruction counting: the host in this process, started and warmed up
    /// as a forked one is, then `count` requests in one counted block.
    /// Returns the program's exit status.
    static int countInstructions(const KovoHost::Options& options, const QJsonObject& request,
                                 const WarmUpCheck& check, int count, const BenchAfterRequest& after = BenchAfterRequest())
    {
        KovoHost host(options);
        QString error;
        if (!host.startup(&error)) {
            fprintf(stderr, "the host did not start: %s\n", qPrintable(error));
            return 1;
        }
        for (int n = 0; n < WarmUpRequests; ++n) {
            const QString body = host.runRequest(request).value("response").toObject().value("body").toString();
            if (check && !check(body)) {
                fprintf(stderr, "the host does not do what it is measured for\n");
                return 1;
            }
            if (after)
                after();
        }
        benchRequestInstructionBlock(host, request, count, after);
        host.shutdown();
        return 0;
    }
    /// "--instructions=CASE[,COUNT]" among the arguments: CASE and COUNT
    /// (default 20) set, true.
    static bool instructionsArgument(int argc, char** argv, QByteArray* name, int* count)
    {
        for (int i = 1; i < argc; ++i) {
            if (strncmp(argv[i], "--instructions=", 15) != 0)
                continue;
            const QByteArrayList parts = QByteArray(argv[i] + 15).split(',');
            *name = parts.value(0);
            *count = parts.size() > 1 ? qMax(1, parts[1].toInt()) : 20;
            return true;
        }
        return false;
    }
    /// The warm-up check of a page that carries the toolbar, or not.
    static WarmUpCheck toolbarInjected(bool expected)
    {
        return [expected](const QString& body) { return body.contains(QLatin1String("id=\"reqbar\"")) == expected; };
    }

private:
    static const int WarmUpRequests = 3;

    static int serve(const KovoHost::Options& options, const QJsonObject& request, const WarmUpCheck& check,
                     const BenchAfterRequest& after, int orders, int answers)
    {
        KovoHost host(options);
        QString error;
        bool started = host.startup(&error);
        for (int n = 0; n < WarmUpRequests && started; ++n) {
            const QJsonObject run = host.runRequest(request);
            started = !check || check(run.value("response").toObject().value("body").toString());
            if (after)
                after();
        }
        const char answer = started ? 1 : 0;
        benchWriteAll(answers, &answer, 1);
        if (!started)
            return 1;
        int count = 0;
        while (benchReadAll(orders, &count, sizeof count) && count > 0) {
            const auto begin = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i) {
                benchmark::DoNotOptimize(host.runRequest(request));
                if (after)
                    after();
            }
            const double perRequest =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() / count;
            if (!benchWriteAll(answers, &perRequest, sizeof perRequest))
                break;
        }
        host.shutdown();
        return 0;
    }

    BenchForkedHost<int, double> _process;
};

#endif // BENCHREQUESTHOST_H
