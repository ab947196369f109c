#include "KCrashHandler.h"

#include <csignal>
#include <cstdlib>

#include <execinfo.h>
#include <unistd.h>

namespace {

const int kMaxFrames = 20;

KDebug::StreamId streamForCrash = KDebug::STDERR;
// The actions in force before ours, kept whole: a previous handler installed
// with SA_SIGINFO (sanitizers and many runtimes do so) needs its three
// arguments, and its flags tell which form it has.
struct sigaction origSegvAction;
struct sigaction origAbrtAction;
bool installed = false;

// The handler's own lines start with its source position. The line object is
// the caller's temporary, so it is written once, at the end of the statement.
KDebug& crashLine(KDebug&& out, int line)
{
    return out << "[" << __FILE__ << ":" << line << "(" << "sig_handler" << ")" << "]";
}

void passOn(int signal, siginfo_t* info, void* context, const struct sigaction& original)
{
    if (original.sa_flags & SA_SIGINFO) {
        if (original.sa_sigaction) {
            original.sa_sigaction(signal, info, context);
            return;
        }
    } else if (original.sa_handler != SIG_DFL && original.sa_handler != SIG_IGN && original.sa_handler) {
        original.sa_handler(signal);
        return;
    }
    // No handler to call: the process still has to end by the signal, with
    // the default action (a core dump where the system makes one).
    struct sigaction fallback;
    sigemptyset(&fallback.sa_mask);
    fallback.sa_flags = 0;
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    std::raise(signal);
}

void sig_handler(int signal, siginfo_t* info, void* context)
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
    passOn(signal, info, context, signal == SIGABRT ? origAbrtAction : origSegvAction);
}

} // namespace

void KDebug::registerCrashHandler(StreamId stream)
{
    streamForCrash = stream;
    if (installed)
        return;
    installed = true;
    struct sigaction action;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK: a stack overflow can still be reported where the thread
    // has an alternate signal stack.
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    action.sa_sigaction = sig_handler;
    ::sigaction(SIGSEGV, &action, &origSegvAction);
    ::sigaction(SIGABRT, &action, &origAbrtAction);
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
