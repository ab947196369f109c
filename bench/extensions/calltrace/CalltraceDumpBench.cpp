// Writing a full 10 MiB trace buffer as a binary dump: the sizing pass, the
// writing pass with relocation and privacy masking, and the file writes;
// beside it the plain copy of the same record area (the buffer less its
// reserve, about 10.49 million bytes) into a file, the I/O floor. Each dump
// case prints its best time as a multiple of the best copy ("x_copy") and of
// the best dump with the privacy filter off ("x_privacy_off").

#include "CalltraceModule.h"
#include "KBlackListFilter.h"
#include "kct_dumpbinary.h"
#include "kct_globals.h"
#include "kct_hooks.h"
#include "kovo_internal.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr uint64_t BufferSize = 10 * 1024 * 1024;
constexpr int FunctionCount = 200;

// A buffer filled once by traced calls of many functions with string and
// integer arguments, some of them blacklisted or matching the expressions;
// kept as a copy because a dump changes the buffer in place.
struct FilledBuffer {
    QTemporaryDir dir;
    std::vector<char> copy;
    std::vector<char> distinct;
    uint64_t used = 0;

    FilledBuffer()
    {
        KovoRecord::recordCalls = false;
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        kovo_request_activate();
        QFile functions(dir.filePath("kovo_privacy_functions.txt"));
        functions.open(QIODevice::WriteOnly);
        functions.write("login3\n");
        functions.close();
        QFile expressions(dir.filePath("kovo_privacy_regex.txt"));
        expressions.open(QIODevice::WriteOnly);
        expressions.write("secret[0-9]+\n");
        expressions.close();
        KBlackListFilter::initialize(dir.path(), true);

        kovo_string *file = kovo_string_init_interned("/var/www/app/src/Controller.php", 31, 1);
        std::vector<kovo_op_array *> fns;
        for (int i = 0; i < FunctionCount; i++) {
            const std::string name = i % 50 == 3 ? "login" + std::to_string(i) : "handler" + std::to_string(i);
            kovo_op_array *op =
                kovo_new_op_array(file, kovo_string_init_interned(name.c_str(), name.size(), 1), 4);
            op->num_args = 3;
            op->last_var = 3;
            op->line_start = uint32_t(10 + i);
            for (uint32_t k = 0; k < 3; k++) {
                op->opcodes[k].opcode = KOVO_RECV;
            }
            op->opcodes[3].opcode = KOVO_RETURN;
            KVAL_LONG(&op->opcodes[3].op1, kovo_long(i));
            fns.push_back(op);
        }

        kct_install_execute_hooks();
        memset(&kovo_monitor_globals_data, 0, sizeof kovo_monitor_globals_data);
        KMOG(buffer_size) = BufferSize;
        KMOG(max_data_size) = 256;
        KMOG(max_depth) = 2;
        KMOG(max_elements) = 10;
        calltrace_allocate_buffer(1);
        KMOG(trace_options) = (0x7FFF | KCT_TRACE_ENABLED) & ~KCT_TRACE_DUMP_SEGV;
        KMOG(never_install_tracing_callback) = 1;
        KMOG(level) = 1;

        kval args[3];
        kovo_val_string(&args[0], "customer name and address line");
        kovo_val_string(&args[1], "token=secret1234&page=2");
        KVAL_LONG(&args[2], 42);
        kval rv;
        for (int i = 0; !KMOG(buffer_full); i++) {
            KVAL_UNDEF(&rv);
            kovo_call_known_function(reinterpret_cast<kovo_function *>(fns[size_t(i % FunctionCount)]), nullptr,
                                     nullptr, &rv, 3, args, 1);
            kovo_val_release(&rv);
        }
        for (kval &a : args) {
            kovo_val_release(&a);
        }
        used = uint64_t(KMOG(reporting_buffer_ptr) - KMOG(reporting_buffer));
        copy.assign(KMOG(reporting_buffer), KMOG(reporting_buffer) + used);
        // The same calls with every secret a different one: no text that
        // matched is met again.
        distinct = copy;
        const std::string secret = "secret1234";
        int n = 0;
        for (auto at = std::search(distinct.begin(), distinct.end(), secret.begin(), secret.end()); at != distinct.end();
             at = std::search(at + 1, distinct.end(), secret.begin(), secret.end())) {
            const std::string digits = std::to_string(10000 + n++ % 10000).substr(1);
            std::copy(digits.begin(), digits.end(), at + 6);
        }
        KMOG(dump_reason) = KCT_DUMP_REASON_REQUEST;
    }
    void setPrivacy(bool on) { KBlackListFilter::initialize(dir.path(), on); }
    bool distinctSecrets = false;
    void restore()
    {
        const std::vector<char> &from = distinctSecrets ? distinct : copy;
        memcpy(KMOG(reporting_buffer), from.data(), from.size());
    }
    std::string path() const { return QFile::encodeName(dir.filePath("dump")).toStdString(); }
};

FilledBuffer &buffer()
{
    static FilledBuffer b;
    return b;
}

using Clock = std::chrono::steady_clock;

// One dump of the buffer into a new file; its seconds, or a negative value.
double dumpOnce(FilledBuffer &b)
{
    b.restore();
    unlink(b.path().c_str());
    const Clock::time_point start = Clock::now();
    const int fd = open(b.path().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    const bool ok = fd >= 0 && kovo_monitor_store_dump_binary(fd);
    if (fd >= 0) {
        close(fd);
    }
    return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1.0;
}

// The record area written into a new file as it is.
void copyOnce(FilledBuffer &b)
{
    const int fd = open(b.path().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    const char *p = b.copy.data();
    size_t left = b.copy.size();
    while (fd >= 0 && left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n <= 0) {
            break;
        }
        p += n;
        left -= size_t(n);
    }
    if (fd >= 0) {
        close(fd);
    }
}

double copySeconds(FilledBuffer &b)
{
    double best = 1e9;
    for (int i = 0; i < 3; i++) {
        unlink(b.path().c_str());
        const Clock::time_point start = Clock::now();
        copyOnce(b);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Arg 0: with the privacy filter off; 1: on (a function list and one
// expression), the calls' secrets all the same; 2: on, every secret a
// different one.
void BM_DumpFullBuffer(benchmark::State &state)
{
    FilledBuffer &b = buffer();
    // The references, outside the timed loop: the copy, and the dump with
    // the filter off (best of three each).
    const double copy = copySeconds(b);
    b.distinctSecrets = false;
    b.setPrivacy(false);
    double privacyOff = 1e9;
    for (int i = 0; i < 3; i++) {
        privacyOff = std::min(privacyOff, dumpOnce(b));
    }
    b.setPrivacy(state.range(0) != 0);
    b.distinctSecrets = state.range(0) == 2;
    uint64_t fileSize = 0;
    double best = 1e9;
    for (auto _ : state) {
        state.PauseTiming();
        b.restore();
        unlink(b.path().c_str());
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        const int fd = open(b.path().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
        if (fd < 0 || !kovo_monitor_store_dump_binary(fd)) {
            state.SkipWithError("dump failed");
            break;
        }
        fileSize = uint64_t(lseek(fd, 0, SEEK_CUR));
        close(fd);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.used));
    state.counters["record_bytes"] = double(b.used);
    state.counters["file_bytes"] = double(fileSize);
    // Best against best: the machine's noise only ever adds time.
    if (state.iterations() > 0 && copy > 0 && privacyOff > 0) {
        state.counters["x_copy"] = best / copy;
        state.counters["x_privacy_off"] = best / privacyOff;
    }
}
BENCHMARK(BM_DumpFullBuffer)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The floor: the dump's record area (the full buffer less its reserve)
// written into a new file as it is.
void BM_CopyRecordAreaOfFullBuffer(benchmark::State &state)
{
    FilledBuffer &b = buffer();
    b.distinctSecrets = false;
    for (auto _ : state) {
        state.PauseTiming();
        unlink(b.path().c_str());
        state.ResumeTiming();
        copyOnce(b);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.copy.size()));
    state.counters["copied_bytes"] = double(b.copy.size());
}
BENCHMARK(BM_CopyRecordAreaOfFullBuffer)->Unit(benchmark::kMillisecond);

} // namespace

KOVO_BENCHMARK_MAIN();
