#include "KService.h"
#include "KDaemonUsers.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KGlobals.h"
#include "KSingleInstanceChecker.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMessageLogger>
#include <QtCore/QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

KService* KService::_instance = nullptr;

namespace
{

// What the signal handlers share with the main thread. A handler sets the
// flag and writes the signal number into the pipe, both async-signal-safe;
// the pipe keeps the arrival order and wakes a sleeping main loop.
volatile sig_atomic_t g_pendingTerm = 0;
volatile sig_atomic_t g_pendingInt = 0;
volatile sig_atomic_t g_pendingHup = 0;
int g_signalPipe[2] = {-1, -1};
// When the first stop signal came, on the monotonic clock in milliseconds.
std::atomic<qint64> g_stopSignalledAt{-1};
static_assert(std::atomic<qint64>::is_always_lock_free, "written in a signal handler");

qint64 monotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A database outage is said on the terminal once, by whichever thread meets it first.
std::atomic<bool> s_databaseOutageSaid(false);

volatile sig_atomic_t* pendingFlag(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return &g_pendingTerm;
    case SIGINT:
        return &g_pendingInt;
    case SIGHUP:
        return &g_pendingHup;
    default:
        return nullptr;
    }
}

void recordSignal(int signalNumber)
{
    const int savedErrno = errno;
    *pendingFlag(signalNumber) = 1;
    qint64 none = -1;
    g_stopSignalledAt.compare_exchange_strong(none, monotonicMs());
    if (g_signalPipe[1] >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe loses only the wake-up; the flag still records the signal.
        ssize_t ignored = write(g_signalPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

bool installHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signalNumber, &action, nullptr) == 0;
}

QString getServiceShortName(const char* path)
{
    return QFileInfo(QFile::decodeName(path)).baseName();
}

} // namespace

KService::KService(QCoreApplication* application, const QString& serviceName, int argc, char** argv, bool handleSigTerm,
                   bool handleSigInt)
    : KEventHandler(nullptr), _serviceName(serviceName), _argCount(0), _runAsApplication(false),
      _handleSigTerm(handleSigTerm), _handleSigInt(handleSigInt), _exitCode(0), _logStream(KDebug::STDERR),
      _application(application), _mainThread(pthread_self()), _signalNotifier(nullptr)
{
    _instance = this;
    // A daemon's names in the shared folders are its own.
    KFileUtils::claimSharedNames();

    for (int i = 0; i < argc; ++i) {
        if (QString::fromLatin1(argv[i]).toLower().trimmed() == QLatin1String("-e")) {
            _runAsApplication = true;
            continue;
        }
        _args.push_back(qstrdup(argv[i]));
        ++_argCount;
    }
    _args.push_back(nullptr);

    if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        g_signalPipe[0] = g_signalPipe[1] = -1;
        KLOG(_logStream, KDebug::KERROR) << "can't create the signal pipe:" << std::strerror(errno);
    }

    if (_handleSigTerm && !installHandler(SIGTERM, &KService::_sigterm_handler)) {
        KLOG(_logStream, KDebug::KERROR) << "can't install signal handler for SIGTERM";
    }
    if (_handleSigInt && !installHandler(SIGINT, &KService::_sigint_handler)) {
        KLOG(_logStream, KDebug::KERROR) << "can't install signal handler for SIGINT";
    }
    if (!installHandler(SIGHUP, &KService::_sighup_handler)) {
        KLOG(_logStream, KDebug::KERROR) << "can't install signal handler for SIGHUP";
    }
}

KService::~KService()
{
    // svcDebug must not reach a service object that is gone.
    if (_instance == this)
        _instance = nullptr;
    delete _signalNotifier;
    for (char* arg : _args)
        delete[] arg;
}

bool KService::serviceInit(int, char**)
{
    return true;
}

void KService::removeUnwrittenPidFile()
{
    // A start that did not come through leaves no pid file.
    if (_instanceLock && !_instanceLock->hasWrittenPid())
        _instanceLock->removePidFile();
}

void KService::serviceShutdown()
{
    removeUnwrittenPidFile();
    KLOG(_logStream, KDebug::KDBG1) << "exit() is called with exit code:" << _exitCode;
    exit(_exitCode);
}

bool KService::servicePause()
{
    return false;
}

bool KService::serviceResume()
{
    return false;
}

void KService::serviceSigTerm()
{
    serviceShutdown();
}

void KService::serviceSigInt()
{
    serviceShutdown();
}

void KService::serviceSigHup()
{
    _exitCode = 1;
    KLOG(_logStream, KDebug::KNOTICE) << "Received signal SIGHUP";
    serviceShutdown();
}

bool KService::takeInstanceLock()
{
    if (_instanceLock || _argCount == 0)
        return true;
    const QString name = getServiceShortName(_args[0]);
    // This daemon's program, by its file's name: another user's daemon of the
    // same program keeps this start out.
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    KDaemonPeer::Program program = KDaemonPeer::ProgramCount;
    KDaemonPeer::programNamed(QFileInfo(exe).fileName(), program);
    const QString refusal = userRefusal(program, exe);
    if (!refusal.isEmpty()) {
        KLOG(_logStream, KDebug::KERROR) << refusal;
        return false;
    }
    _instanceLock =
        KSingleInstanceChecker::pidFile(QStringLiteral("%1/%2.pid").arg(KGlobals::tempDirectory(), name), program);
    if (_instanceLock->markAsRunning())
        return true;
    const qint64 holder = _instanceLock->holderPid();
    if (!_instanceLock->problem().isEmpty())
        KLOG(_logStream, KDebug::KERROR) << QStringLiteral("%1 cannot start: %2").arg(name, _instanceLock->problem());
    else
        KLOG(_logStream, KDebug::KERROR)
            << (holder > 0 ? QStringLiteral("%1 is already running (pid %2)").arg(name, QString::number(holder))
                           : QStringLiteral("%1 is already running (starting up)").arg(name));
    _instanceLock.reset();
    return false;
}

QString KService::userRefusal(KDaemonPeer::Program program, const QString& exe)
{
    if (program == KDaemonPeer::ProgramCount)
        return QString();
    // The installation whose program this is (<install>/bin/<program>), and
    // the one whose shared folders the daemon takes (<install>/tmp): each is
    // an installation when its etc/ holds the global directives. A program
    // run from elsewhere with a temporary directory of no installation (a
    // build's, a test's) meets neither and starts as before.
    QStringList checked;
    const uid_t self = ::geteuid();
    for (const QString& etc : {QDir::cleanPath(QFileInfo(exe).path() + QStringLiteral("/../etc")),
                               QDir::cleanPath(KGlobals::tempDirectory() + QStringLiteral("/../etc"))}) {
        const QString real = QFileInfo(etc).canonicalFilePath();
        if (real.isEmpty() || checked.contains(real) ||
            !QFileInfo(etc + QStringLiteral("/KovoGlobalDirectives.ini")).isFile())
            continue;
        checked << real;
        const KDaemonUsers::Declaration declaration = KDaemonUsers::of(etc);
        if (!declaration.hasInstallation())
            continue;
        if (!declaration.isValid())
            return declaration.problem;
        if (declaration.inSet(self, program))
            continue;
        const char* programName = KDaemonPeer::programName(program);
        const KDaemonUsers::User user = declaration.user(program);
        if (declaration.declared[program].uid != uid_t(-1))
            return QStringLiteral("%1 runs as %2 (declared in %3); this process runs as uid %4")
                .arg(QLatin1String(programName), user.name, declaration.file, QString::number(self));
        return QStringLiteral("%1 runs as %2 (the owner of %3; no other user is declared for it in %4); this "
                              "process runs as uid %5")
            .arg(QLatin1String(programName), user.name, etc, declaration.file, QString::number(self));
    }
    return QString();
}

bool KService::runAsService()
{
    // Refused before detaching, so that whoever started it sees the refusal;
    // the lock goes with the descriptor to the detached child.
    if (!takeInstanceLock())
        return false;
    if (daemon(0, 1) != 0) {
        svcDebug(QStringLiteral("unable to daemon(). exiting."));
        return false;
    }
    svcDebug(QStringLiteral("running service's main ..."));
    return run();
}

bool KService::runAsApplication()
{
    // A refused start says only why, in one line.
    if (!takeInstanceLock())
        return false;
    svcDebug(QStringLiteral("service is starting (as application) ..."));
    setsid();
    return run();
}

bool KService::run()
{
    if (!takeInstanceLock())
        return false;
    bool initialized = false;
    try {
        initialized = serviceInit(_argCount, _args.data());
    } catch (const KException& e) {
        removeUnwrittenPidFile();
        sayUnhandled(e);
        throw;
    } catch (...) {
        removeUnwrittenPidFile();
        throw;
    }
    if (!initialized) {
        removeUnwrittenPidFile();
        return false;
    }
    // Written by the process that stays, through the locked file.
    if (_instanceLock && !_instanceLock->writePid(qint64(getpid())))
        KLOG(_logStream, KDebug::KERROR) << "Cannot write the pid file" << _instanceLock->filePath()
                                         << std::strerror(errno);
    KGlobals::BlockSigpipe();
    installSignalNotifier();
    // A signal that came during start-up is acted on before the main work.
    processPendingSignals();
    try {
        serviceMain(_argCount, _args.data());
    } catch (const KException& e) {
        sayUnhandled(e);
        throw;
    }
    return initialized;
}

void KService::sayUnhandled(const KException& e) const
{
    // The daemon's main logs it as it ends; the terminal hears it here.
    sayOnTerminal(_logStream, QStringLiteral("Unhandled exception: %1").arg(QString::fromLatin1(e.what())));
}

void KService::sayOnTerminal(KDebug::StreamId log, const QString& reason)
{
    if (!_instance || !_instance->_runAsApplication || log == KDebug::STDERR)
        return;
    KLOG(KDebug::STDERR, KDebug::KERROR) << reason;
}

void KService::sayDatabaseUnreachable(KDebug::StreamId log, const QString& reason)
{
    if (!s_databaseOutageSaid.exchange(true))
        sayOnTerminal(log, QStringLiteral("Cannot connect to the database: %1").arg(reason));
}

void KService::databaseReached()
{
    s_databaseOutageSaid = false;
}

void KService::installSignalNotifier()
{
    if (!_application || _signalNotifier || g_signalPipe[0] < 0)
        return;
    _signalNotifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(_signalNotifier, &QSocketNotifier::activated, [this]() { processPendingSignals(); });
}

void KService::actOnSignal(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        serviceSigTerm();
        break;
    case SIGINT:
        serviceSigInt();
        break;
    case SIGHUP:
        serviceSigHup();
        break;
    default:
        break;
    }
}

bool KService::processPendingSignals()
{
    if (!pthread_equal(pthread_self(), _mainThread))
        return false;

    // Drain the pipe first, so the order of arrival is kept.
    QList<int> arrived;
    if (g_signalPipe[0] >= 0) {
        unsigned char buffer[64];
        for (;;) {
            const ssize_t n = read(g_signalPipe[0], buffer, sizeof(buffer));
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i)
                arrived.append(buffer[i]);
        }
    }
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        if (*pendingFlag(signalNumber) && !arrived.contains(signalNumber))
            arrived.append(signalNumber);
    }

    bool handled = false;
    for (int signalNumber : arrived) {
        volatile sig_atomic_t* flag = pendingFlag(signalNumber);
        if (!flag || !*flag)
            continue;
        *flag = 0;
        handled = true;
        actOnSignal(signalNumber);
    }
    return handled;
}

bool KService::waitForSignals(int timeoutMs)
{
    if (g_signalPipe[0] >= 0) {
        struct pollfd pfd;
        pfd.fd = g_signalPipe[0];
        pfd.events = POLLIN;
        pfd.revents = 0;
        poll(&pfd, 1, timeoutMs);
    } else if (timeoutMs > 0) {
        usleep(useconds_t(timeoutMs) * 1000);
    }
    return processPendingSignals();
}

int KService::signalFd()
{
    return g_signalPipe[0];
}

qint64 KService::msSinceStopSignal()
{
    qint64 at = g_stopSignalledAt;
    if (at < 0) {
        // Sent while every thread blocks it (a daemon starting its workers):
        // the stop is asked all the same, from the time it is seen.
        sigset_t pending;
        if (sigpending(&pending) != 0
            || !(sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1
                 || sigismember(&pending, SIGHUP) == 1))
            return -1;
        qint64 none = -1;
        g_stopSignalledAt.compare_exchange_strong(none, monotonicMs());
        at = g_stopSignalledAt;
    }
    return monotonicMs() - at;
}

KDebug::StreamId KService::serviceLog()
{
    return _instance ? _instance->_logStream : KDebug::STDERR;
}

void KService::svcDebug(const QString& text)
{
    const QString name = _instance ? _instance->_serviceName : QString();
    const QByteArray line = QStringLiteral("%1: %2").arg(name, text).toLatin1();
    QMessageLogger(nullptr, 0, nullptr, "default").debug("%s\n", line.constData());
}

void KService::_sigterm_handler(int)
{
    recordSignal(SIGTERM);
}

void KService::_sigint_handler(int)
{
    recordSignal(SIGINT);
}

void KService::_sighup_handler(int)
{
    recordSignal(SIGHUP);
}
