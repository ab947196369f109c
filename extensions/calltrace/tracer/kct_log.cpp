#include "kct_log.h"

#include "CTSemaphore.h"
#include "CalltraceLog.h"
#include "KException.h"
#include "KPrivilegesDropper.h"
#include "KSemaphore.h"
#include "KovoServerInfo.h"
#include "kovo_config.h"
#include "kovo_runtime.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

bool logInitialized = false;
std::unique_ptr<CTSemaphore> bufferSemaphore;
std::unique_ptr<CTSemaphore> dumpRequestSemaphore;
std::unique_ptr<KovoServerInfo> serverInfo;

const char BufferSemaphoreName[] = "kct_buffer_semaphore";
const char DumpRequestSemaphoreName[] = "kct_dump_request_semaphore";

const unsigned Unset = unsigned(-1);

// The web server's ids while files shared with its workers are made; none
// when the installation does not name them (kovo_get_httpd_uid gives -1),
// and the files keep this process's ids (the start-up said what to set).
std::unique_ptr<KPrivilegesDropper> webServerIds(unsigned uid, unsigned gid)
{
    if (uid == Unset || gid == Unset)
        return nullptr;
    return std::make_unique<KPrivilegesDropper>(uid_t(uid), gid_t(gid));
}

KDebug::debug_level_t levelOf(int level)
{
    if (level < KCT_LOG_SYSTEM || level > KCT_LOG_DBG3)
        return KDebug::KSYSTEM;
    return static_cast<KDebug::debug_level_t>(level);
}

// The guard over one named semaphore: a dummy under a server interface that
// needs none, none under traditional FastCGI (unless `evenUnderFastCgi`),
// else the shared semaphore created with the web server's ids.
std::unique_ptr<CTSemaphore> makeGuard(const char *name, int count, unsigned uid, unsigned gid, bool evenUnderFastCgi)
{
    if (kovo_check_supported_sapi() != 0) {
        kovo_trace_log(KCT_LOG_DBG1, "CTSemaphore() disabled due to unsupported sapi.");
        return std::make_unique<CTSemaphore>(nullptr, true);
    }
    if (!evenUnderFastCgi && kovo_is_fcgi() && !kovo_is_fpm()) {
        kovo_trace_log(KCT_LOG_SYSTEM, "Initialization is not required, due to FastCGI mode");
        return std::make_unique<CTSemaphore>(nullptr, false);
    }
    KSemaphore *sem = nullptr;
    try {
        const std::unique_ptr<KPrivilegesDropper> ids = webServerIds(uid, gid);
        sem = new KSemaphore(quint32(count < 0 ? 0 : count), QString::fromLatin1(name), mode_t(0660), TRACE_LOG);
    } catch (const KException& e) {
        kovo_trace_log(KCT_LOG_ERROR, e.what());
    }
    return std::make_unique<CTSemaphore>(sem, false);
}

} // namespace

void disable_console_log(void)
{
    KDebug::disableStderrOut(true);
}

void kovo_trace_init_nca_db(void)
{
    if (serverInfo)
        return;
    const char *installDir = kovo_get_install_dir();
    serverInfo = std::make_unique<KovoServerInfo>(QString::fromUtf8(installDir ? installDir : ""), QString());
}

KovoServerInfo *kovo_trace_server_info(void)
{
    return serverInfo.get();
}

void kovo_trace_start_log(const char *path)
{
    if (logInitialized)
        return;
    const char *resolved = path;
    if (path && path[0] != '/')
        resolved = kovo_static_translate_path(path, KOVO_DIR_LOG);
    TRACE_LOG = KDebug::registerStream("Tracing Log", resolved ? resolved : path);
    logInitialized = true;
}

void kovo_trace_stop_log(void)
{
    if (!logInitialized)
        return;
    KDebug::unregisterStream(TRACE_LOG);
    TRACE_LOG = KDebug::STDERR;
    logInitialized = false;
}

void kovo_trace_log_level(int level)
{
    if (logInitialized)
        KDebug::setDebugLevel(TRACE_LOG, level);
}

void kovo_trace_log_rotation_size(int size, unsigned uid, unsigned gid)
{
    if (!logInitialized)
        return;
    if (kovo_is_fcgi() && !kovo_is_fpm())
        return;
    try {
        const std::unique_ptr<KPrivilegesDropper> ids = webServerIds(uid, gid);
        if (size < 0)
            size = 10;
        KDebug::setRotationSize(TRACE_LOG, size);
        KLOG(TRACE_LOG, KDebug::KDBG1) << "Log rotation size set to " << size << "MB";
    } catch (const KException& e) {
        kovo_trace_log(KCT_LOG_ERROR, e.what());
    }
}

bool kovo_trace_log_enabled(int level)
{
    return logInitialized && !KDebug::isSuppressed(TRACE_LOG, levelOf(level));
}

void kovo_trace_log(int level, const char *message)
{
    if (!logInitialized)
        return;
    KLOG(TRACE_LOG, levelOf(level)) << qint64(getpid()) << message;
}

void kovo_trace_logf(int level, const char *format, ...)
{
    if (!kovo_trace_log_enabled(level))
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    kovo_trace_log(level, text);
}

void initializeBufferSemaphore(int count, unsigned uid, unsigned gid)
{
    bufferSemaphore = makeGuard(BufferSemaphoreName, count, uid, gid, false);
    dumpRequestSemaphore = makeGuard(DumpRequestSemaphoreName, KCT_DUMP_REQUEST_SLOTS, uid, gid, true);
}

bool try_lock_semaphore(void)
{
    return bufferSemaphore ? bufferSemaphore->tryLock() : true;
}

void release_semaphore(void)
{
    if (bufferSemaphore)
        bufferSemaphore->release();
}

bool try_lock_dump_request_semaphore(void)
{
    return dumpRequestSemaphore ? dumpRequestSemaphore->tryLock() : true;
}

void release_dump_request_semaphore(void)
{
    if (dumpRequestSemaphore)
        dumpRequestSemaphore->release();
}

void releaseBufferSemaphore(void)
{
    // Only this process's handles go: the semaphores and their counts stay
    // for the other processes.
    bufferSemaphore.reset();
    dumpRequestSemaphore.reset();
}
