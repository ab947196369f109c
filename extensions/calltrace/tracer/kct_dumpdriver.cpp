// Writing the request's dump: the driver with its frequency limit and failure
// path, and the crash dump with what follows it outside the signal handler.

#include "kct_dump.h"
#include "kct_dumpbinary.h"
#include "kct_dumptext.h"
#include "kct_globals.h"
#include "kct_lite.h"
#include "kct_log.h"
#include "kct_report.h"
#include "kovo_sapi.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

enum CrashOutcome { CrashNone = 0, CrashWritten = 1, CrashFailed = 2 };

// Set inside the signal handler, read at request end.
volatile sig_atomic_t g_crashTaken = 0;
volatile sig_atomic_t g_crashOutcome = CrashNone;
volatile sig_atomic_t g_crashErrno = 0;
volatile sig_atomic_t g_crashReported = 0;
uint64_t g_crashSize = 0;

// Whole seconds of the request's start, the clock of the frequency limit.
int64_t requestSeconds()
{
    const double t = SG(global_request_time);
    return t > 0 ? int64_t(t) : int64_t(time(nullptr));
}

bool suppressedByFrequency()
{
    const int64_t maxFreq = KMOG(max_freq);
    const int64_t last = KMOG(last_dump);
    const int32_t reason = KMOG(dump_reason);
    if (maxFreq == 0 || last == 0 || reason == KCT_DUMP_REASON_USER || reason == KCT_DUMP_REASON_REQUEST) {
        return false;
    }
    if (requestSeconds() >= last + maxFreq) {
        return false;
    }
    kovo_trace_logf(KCT_LOG_DBG1, "Dump suppressed - last dump %ld, frequencey %ld, next %ld", long(last),
                    long(maxFreq), long(last + maxFreq));
    return true;
}

// The text forms, masked like the binary one; false with errno set when the
// file could not be written whole.
bool writeText(int fd, int64_t format, uint64_t *size)
{
    kct_mask_records();
    FILE *file = fdopen(fd, "wb");
    if (!file) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    if (format == 0) {
        kovo_monitor_store_dump_simple(file);
    } else {
        kovo_monitor_store_dump_verbose(file);
    }
    fprintf(file, "Dump stored in %d bytes\n", int(KMOG(reporting_buffer_ptr) - KMOG(reporting_buffer)));
    bool ok = fflush(file) == 0 && !ferror(file);
    int saved = errno;
    const long position = ftell(file);
    *size = position > 0 ? uint64_t(position) : 0;
    if (fclose(file) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok;
}

void fillReport(const char *path, uint64_t size)
{
    kovo_trace_data &data = KMOG(trace_data);
    data.reason = KMOG(dump_reason);
    data.size = size;
    data.filepath = const_cast<char *>(path);
    data.trace_id = const_cast<char *>(kct_dump_id_of(path));
    data.trace_type = 0;
}

} // namespace

void kovo_monitor_dump_failed(const char *name, int error)
{
    std::string message = "Dump to ";
    message += name ? name : "(no dump name)";
    message += " failed, reason: ";
    message += strerror(error);
    message += " (" + std::to_string(error) + ")";
    kovo_trace_log(KCT_LOG_ERROR, message.c_str());
    kovo_notify_dump_failure(message.c_str(), KCT_NOTIFY_DUMP_WRITE_FAILED);
    KMOG(trace_data).success = 0;
}

void kct_write_dump(void)
{
    if (kct_crash_dump_taken()) {
        // Dumped on the crash already; request end reports it.
        return;
    }
    const int64_t format = KMOG(dump_format);
    kovo_trace_logf(KCT_LOG_NOTICE, "Generating trace dump, format %ld", long(format));
    if (suppressedByFrequency()) {
        return;
    }
    if (KMOG(dump_file) && !KMOG(dump_name)) {
        monitor_create_dump_name();
    }
    if (!KMOG(dump_name)) {
        // The trace never goes to standard error, the web server's log: a
        // dump without a name is a failed one.
        kovo_monitor_dump_failed(nullptr, ENOENT);
        return;
    }
    const int fd = kct_open_dump_file();
    if (fd < 0) {
        kovo_monitor_dump_failed(KMOG(dump_name), errno);
        return;
    }
    KMOG(trace_data).success = 1;
    uint64_t size = 0;
    bool ok;
    if (format == 0 || format == 1) {
        ok = writeText(fd, format, &size);
    } else {
        ok = kovo_monitor_store_dump_binary(fd);
        const int saved = errno;
        const off_t position = lseek(fd, 0, SEEK_CUR);
        size = position > 0 ? uint64_t(position) : 0;
        close(fd);
        errno = saved;
    }
    if (!ok) {
        const int error = errno;
        // A dump written in part is of no use to any reader.
        unlink(KMOG(dump_name));
        kovo_monitor_dump_failed(KMOG(dump_name), error);
        return;
    }
    KMOG(last_dump) = requestSeconds();
    if (format != 0 && format != 1) {
        fillReport(KMOG(dump_name), size);
        kovo_trace_log(KCT_LOG_DBG1, "Reporting successful dump");
        kovo_report_dump(&KMOG(trace_data));
    }
    kovo_trace_log(KCT_LOG_DBG1, "Trace dump complete");
}

void kct_write_lite_dump(void)
{
    if (KMOG(dump_file) && !KMOG(dump_name)) {
        monitor_create_dump_name();
    }
    const int fd = kct_open_dump_file();
    if (fd < 0) {
        kct_notify_lite_open_failure(KMOG(dump_name), errno);
        return;
    }
    if (!calltrace_dump_tree(fd, KMOG(dump_name))) {
        unlink(KMOG(dump_name));
        return;
    }
    struct stat st;
    fillReport(KMOG(dump_name), stat(KMOG(dump_name), &st) == 0 ? uint64_t(st.st_size) : 0);
    KMOG(trace_data).trace_type = 1;
    KMOG(trace_data).success = 1;
    kovo_trace_log(KCT_LOG_DBG1, "Reporting successful dump");
    kovo_report_dump(&KMOG(trace_data));
}

void kct_crash_dump_prepare(void)
{
    kct_prepare_crash_dump();
    kct_prepare_crash_dump_name();
    g_crashTaken = 0;
    g_crashOutcome = CrashNone;
    g_crashReported = 0;
}

// Inside the signal: open, write, close, then the prepared report; nothing else.
void kct_crash_dump_write(void)
{
    if (g_crashTaken) {
        return;
    }
    g_crashTaken = 1;
    const int fd = kct_open_crash_dump_file();
    if (fd < 0) {
        g_crashErrno = errno;
        g_crashOutcome = CrashFailed;
        return;
    }
    if (!kct_crash_dump_binary(fd)) {
        g_crashErrno = errno;
        unlink(kct_crash_dump_name());
        g_crashOutcome = CrashFailed;
    } else {
        const off_t end = lseek(fd, 0, SEEK_END);
        g_crashSize = end > 0 ? uint64_t(end) : 0;
        g_crashOutcome = CrashWritten;
    }
    close(fd);
    // Reported now: a worker that the signal kills has no request end.
    if (g_crashOutcome == CrashWritten) {
        const char *name = kct_crash_dump_name();
        g_crashReported = kct_crash_report_send(name, kct_dump_id_of(name), g_crashSize) ? 1 : 0;
    }
}

bool kct_crash_dump_taken(void)
{
    return g_crashTaken != 0;
}

void kct_crash_dump_finish(void)
{
    if (g_crashOutcome == CrashWritten && g_crashReported) {
        kovo_trace_log(KCT_LOG_DBG1, "Crash dump reported from the signal");
    } else if (g_crashOutcome == CrashWritten) {
        KMOG(trace_data).success = 1;
        fillReport(kct_crash_dump_name(), g_crashSize);
        kovo_trace_log(KCT_LOG_DBG1, "Reporting successful dump");
        kovo_report_dump(&KMOG(trace_data));
    } else if (g_crashOutcome == CrashFailed) {
        kovo_monitor_dump_failed(kct_crash_dump_name(), int(g_crashErrno));
    }
    g_crashOutcome = CrashNone;
    g_crashTaken = 0;
    g_crashReported = 0;
    kct_crash_report_discard();
}
