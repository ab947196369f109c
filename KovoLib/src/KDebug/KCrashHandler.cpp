#include "KCrashHandler.h"

#include <csignal>
#include <cstdlib>

#include <execinfo.h>
#include <unistd.h>

namespace {

const int kMaxFrames = 20;

typedef void (*SignalHandler)(int);

KDebug::StreamId streamForCrash = KDebug::STDERR;
SignalHandler origSegvHandler = nullptr;
SignalHandler origAbrtHandler = nullptr;
bool installed = false;

// The handler's own lines start with its source position. The line object is
// the caller's temporary, so it is written once, at the end of the statement.
KDebug& crashLine(KDebug&& out, int line)
{
    return out << "[" << __FILE__ << ":" << line << "(" << "sig_handler" << ")" << "]";
}

void passOn(int signal, SignalHandler original)
{
    if (original != SIG_DFL && original != SIG_IGN && original != SIG_ERR && original != nullptr) {
        original(signal);
        return;
    }
    // No handler to call: the process still has to end by the signal, with
    // the default action (a core dump where the system makes one).
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void sig_handler(int signal)
{
    crashLine(KDebug::create(streamForCrash, KDebug::KERROR), __LINE__)
        << "Got SIG" << signal << "at pid" << int(::getpid()) << "!";
    crashLine(KDebug::create(streamForCrash, KDebug::KERROR), __LINE__) << "The stack trace follows:";
    kPrintTrace(streamForCrash);
    if (KDebug::getWaitForDebugger()) {
        crashLine(KDebug::create(streamForCrash, KDebug::KERROR), __LINE__) << "Waiting for debugger...";
        ::pause();
    }
    crashLine(KDebug::create(streamForCrash, KDebug::KNOTICE), __LINE__) << "calling original crash handler...";
    passOn(signal, signal == SIGABRT ? origAbrtHandler : origSegvHandler);
}

} // namespace

void KDebug::registerCrashHandler(StreamId stream)
{
    streamForCrash = stream;
    if (installed)
        return;
    installed = true;
    origSegvHandler = std::signal(SIGSEGV, sig_handler);
    origAbrtHandler = std::signal(SIGABRT, sig_handler);
}

void kPrintTrace(KDebug::StreamId stream)
{
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    char** symbols = ::backtrace_symbols(frames, count);
    KDebug::create(stream, KDebug::KSYSTEM) << "Obtained" << uint(count) << "stack frames";
    if (!symbols)
        return;
    for (int i = 0; i < count; ++i)
        KDebug::create(stream, KDebug::KSYSTEM) << static_cast<const char*>(symbols[i]);
    std::free(symbols);
}
