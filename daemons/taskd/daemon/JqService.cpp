#include "JqService.h"

#include "JqConfig.h"
#include "JqDb.h"
#include "JqEventLoop.h"
#include "JqEventReporter.h"
#include "JqJobSenderObject.h"
#include "JqLog.h"
#include "JqRequest.h"
#include "JqScheduler.h"
#include "JqSocketServer.h"
#include "JqStatsReporter.h"
#include "KDbGuard.h"
#include "KDbMysqlClientWait.h"
#include "KException.h"
#include "KovoServerInfo.h"
#include "TASKD_NCAStatusReporter.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#include <cstdio>
#include <unistd.h>

namespace
{
/// The insights statistics thread; it lives until the process ends.
JqStatsReporter* _jqStatsReporter = nullptr;

void logCaCertificates()
{
    const QList<QSslCertificate> certificates = QSslConfiguration::defaultConfiguration().caCertificates();
    KLOG(JQ, KDebug::KDBG3) << "Default CA Certificates:" << certificates.size();
    for (const QSslCertificate& certificate : certificates) {
        const QString names = certificate.subjectInfo(QSslCertificate::CommonName).join(QStringLiteral(", "));
        KLOG(JQ, KDebug::KDBG3) << "Subject Name:" << QStringLiteral("(%1)").arg(names);
    }
}
} // namespace

JqService::JqService(QCoreApplication* application, int argc, char** argv)
    : KService(application, QStringLiteral("Job Queue Daemon"), argc, argv, true, true)
{
    KDbMysqlClientWait::install();
    // As the event and deployment daemons: far above what its own statements
    // take, and a statement may wait up to the busy time-out for a lock.
    KDbGuard::install(60000);
}

JqService::~JqService()
{
    delete ncaReporter;
    if (config)
        JqConfig::destroyInstance();
}

void JqService::printUsage()
{
    std::puts("Usage: taskd [-i] [-e] -f <config_file>\n"
              "   -i - don't redirect output to log file, send to stderr\n"
              "   -e - don't daemoninze, run in the foreground instead\n"
              "   -f PATH - path to configuration file");
    std::fflush(stdout);
}

bool JqService::parseArguments(int argc, char** argv, QString& iniPath, bool& toStderr)
{
    iniPath.clear();
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "-f" && i + 1 < argc) {
            iniPath = QString::fromUtf8(argv[++i]);
        } else if (arg == "-i") {
            toStderr = true;
        } else if (arg.trimmed().toLower() == "-e") {
            continue;
        } else {
            printUsage();
            return false;
        }
    }
    if (iniPath.isEmpty()) {
        printUsage();
        return false;
    }
    return true;
}

QString JqService::iniFileProblem(const QString& iniPath)
{
    return KovoServerInfo::daemonIniProblem(
        iniPath, QStringLiteral("taskd.ini"),
        {QStringLiteral("share/descriptors/taskd.xml"), QStringLiteral("share/descriptors/KovoGlobalDirectives.xml")});
}

bool JqService::serviceInit(int argc, char** argv)
{
    QString iniPath;
    if (!parseArguments(argc, argv, iniPath, logToStderr))
        return false;

    try {
        // The file and its installation are looked at before any of them is
        // read, so that a wrong path is reported as such.
        const QString problem = iniFileProblem(iniPath);
        if (!problem.isEmpty())
            throw KException(problem);
        const QString etcDir = QFileInfo(iniPath).absolutePath();
        JqConfig::_DD = KovoServerInfo::readDescriptor(etcDir, QStringLiteral("taskd.xml"));
        JqConfig::_globalsDD = KovoServerInfo::readDescriptor(etcDir, QStringLiteral("KovoGlobalDirectives.xml"));
        config = JqConfig::instance();
        config->setLogToStderr(logToStderr);
        config->init(iniPath);
        KDbGuard::setWebServerGroup(gid_t(config->httpdGid()));
        if (!ncaReporter) {
            ncaReporter = new TASKD_NCAStatusReporter(JQ, iniPath);
            // The scheduler and the client socket follow a reload asked by the node agent.
            JqConfig* reloaded = config;
            ncaReporter->setServiceReload([reloaded] {
                JqScheduler::reloadConfig(reloaded);
                jqReloadConfig(reloaded);
            });
        }
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << "Error reading configuration:" << e.what();
        // The log may be set up by then.
        sayOnTerminal(JQ, QStringLiteral("Error reading configuration: %1").arg(QString::fromLatin1(e.what())));
        return false;
    }
    _logStream = JQ;
    KovoServerInfo::warnAboutSharedFolderGroups(config->installDir(), unsigned(config->httpdGid()), JQ);

    try {
        const QString networkPath = KovoServerInfo::getMonitorNetworkPath(
            config->monitorTransport(), QFile::decodeName(config->tempDir()), JQ);
        JqEventReporter* reporter = JqEventReporter::instance();
        reporter->setNetworkPath(networkPath);
        reporter->setRulesFile(QFile::decodeName(config->confDir()) + QStringLiteral("/monitor_rules.json"));
        reporter->setLogStream(JQ);
        reporter->setGenerateUniqueEvents(config->generateUniqueEvents());
        KLOG(JQ, KDebug::KDBG1) << "Initialized events reporter";
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING)
            << QStringLiteral("Unable to initialize the events reporter: %1").arg(QString::fromUtf8(e.what()));
    }

    try {
        if (JqDb::init(config)) {
            if (!_jqStatsReporter) {
                _jqStatsReporter = new JqStatsReporter(JQ);
                _jqStatsReporter->start(QThread::InheritPriority);
            }
            // Forced: the cache counts as fresh from the program's load, and
            // the queue list and the first round would find it empty.
            JqDb::updateQueueCache(true);
            KLOG(JQ, KDebug::KDBG1) << "Recovering ongoing jobs";
            JqDb::recoverJobs(config->nodeId());
        }
        // The execution and rescheduler threads run before the first round.
        JqJobSenderObject::startThreads(config->getBoolValue("store_job_output"),
                                        config->getBoolValue("store_only_failed_jobs_output"));
        JqScheduler::init(config);
        JqRequest::init(config);
        logCaCertificates();
    } catch (const KException& e) {
        const QString reason = QStringLiteral("Unable to start Job Queue Daemon: %1").arg(QString::fromLatin1(e.what()));
        KLOG(JQ, KDebug::KERROR) << reason;
        sayOnTerminal(JQ, reason);
        // A daemon that could not start must not end as if it had run.
        _exitCode = 1;
        serviceShutdown();
        return false;
    }

    jqEventInit(config);
    KLOG(JQ, KDebug::KSYSTEM) << "Job Queue daemon started at pid" << qint64(getpid());
    return true;
}

int JqService::serviceMain(int, char**)
{
    if (ncaReporter) {
        KLOG(JQ, KDebug::KDBG1) << "Starting NCA IPC Server...";
        ncaReporter->startServer("nca_taskd");
    }
    KLOG(JQ, KDebug::KDBG1) << "Starting request thread in taskd...";
    KLOG(JQ, KDebug::KDBG1) << "Starting main loop...";
    // Signals are recorded by the shell and acted on here, on the loop thread.
    jqWatchSignals(KService::signalFd(), [this] { processPendingSignals(); });
    loopResult = jqEventLoop();
    return loopResult;
}

void JqService::stopThreads()
{
    // A store that cannot be opened must not hold the way down.
    JqDb::stopWaiting();
    JqJobSenderObject::stopThreads();
    if (ncaReporter)
        ncaReporter->signalStop();
    if (_jqStatsReporter)
        _jqStatsReporter->shutdown();
    // Waits for the channel's thread: it may be in a reload that uses the store.
    delete ncaReporter;
    ncaReporter = nullptr;
}

void JqService::serviceShutdown()
{
    if (!_application || QThread::currentThread() != _application->thread())
        return;
    KLOG(JQ, KDebug::KDBG1) << "Job Queue terminating...";
    JqDb::stopWaiting();
    jqEventShutdown();
    stopThreads();
    if (config) {
        try {
            if (JqDb::init(config)) {
                // Ends still waiting for their commit are stored first: put
                // back to pending, their jobs would run again.
                JqScheduler::storeGatheredEnds();
                JqDb::recoverJobs(config->nodeId());
            }
        } catch (const KException& e) {
            KLOG(JQ, KDebug::KDBG1) << "serviceShutdown:" << e.what();
        }
        // Closed even when the recovery failed: the process ends next.
        JqDb::close();
    }
    KLOG(JQ, KDebug::KSYSTEM) << "Job Queue terminated";
    KService::serviceShutdown();
}
