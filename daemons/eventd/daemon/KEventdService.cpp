#include "KEventdService.h"

#include "KDbGuard.h"
#include "KDbMysqlClientWait.h"
#include "KEventdConfig.h"
#include "KEventdMgr.h"
#include "KException.h"
#include "KSingleInstanceChecker.h"
#include "KovoServerInfo.h"
#include "MonitorLog.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>


KEventdService::KEventdService(QCoreApplication* application, const QString& serviceName, int argc, char** argv,
                               bool handleSigTerm, bool handleSigInt)
    : KService(application, serviceName, argc, argv, handleSigTerm, handleSigInt)
{
    KDbMysqlClientWait::install();
    // A batch's statements take well under a second on a busy node, and a
    // statement may wait up to the busy time-out for a lock.
    KDbGuard::install(60000);
}

void KEventdService::printUsage()
{
    KLOG(MON_LOG, KDebug::KSYSTEM) << "Usage:";
    KLOG(MON_LOG, KDebug::KSYSTEM) << "-i <Eventd ini file>";
    KLOG(MON_LOG, KDebug::KSYSTEM) << "";
}

QByteArray KEventdService::iniArgument(int argc, char** argv)
{
    // The usage text writes the file after "-i"; a bare file name is taken too.
    int index = 1;
    if (index < argc && qstrcmp(argv[index], "-i") == 0)
        ++index;
    return index < argc ? QByteArray(argv[index]) : QByteArray();
}

QString KEventdService::iniFileProblem(const QString& path)
{
    return KovoServerInfo::daemonIniProblem(
        path, QStringLiteral("eventd.ini"),
        {QStringLiteral("share/descriptors/eventd.xml"), QStringLiteral("share/descriptors/KovoGlobalDirectives.xml")});
}

bool KEventdService::checkArguments()
{
    const QByteArray ini = iniArgument(_argCount, _args.data());
    if (ini.isEmpty()) {
        printUsage();
        return false;
    }
    const QString problem = iniFileProblem(QFile::decodeName(ini));
    if (!problem.isEmpty()) {
        KLOG(MON_LOG, KDebug::KERROR) << QStringLiteral("Failed to start Eventd. Why? %1").arg(problem);
        return false;
    }
    return true;
}

bool KEventdService::serviceInit(int argc, char** argv)
{
    const QByteArray ini = iniArgument(argc, argv);
    if (ini.isEmpty()) {
        printUsage();
        return false;
    }
    try {
        KEventdConfig::_configurationFile = ini;
        const QString problem = iniFileProblem(QFile::decodeName(KEventdConfig::_configurationFile));
        if (!problem.isEmpty())
            throw KException(problem);
        const QString etcDir = QFileInfo(QFile::decodeName(KEventdConfig::_configurationFile)).absolutePath();
        KEventdConfig::_DD = KovoServerInfo::readDescriptor(etcDir, QStringLiteral("eventd.xml"));
        KEventdConfig::_globalsDD = KovoServerInfo::readDescriptor(etcDir, QStringLiteral("KovoGlobalDirectives.xml"));

        // The one-daemon lock before the configuration: that opens the log
        // (replacing a file of another user at its name, the log of an
        // eventd of a declared user) and the log's rotation semaphore, and a
        // start refused beside a running eventd must leave every file of it
        // as it was. The refusal goes to standard error, where a NOTICE
        // would not show.
        static KSingleInstanceChecker singleInstanceChecker(KEventdConfig::singleInstanceName(), KDaemonPeer::Eventd);
        if (!singleInstanceChecker.markAsRunning()) {
            const QString refusal = QStringLiteral("An instance of Eventd is already runing. Exiting");
            KLOG(MON_LOG, KDebug::KERROR) << refusal;
            sayOnTerminal(MON_LOG, refusal);
            return false;
        }
        KEventdConfig* config = new KEventdConfig;
        KDbGuard::setWebServerGroup(gid_t(config->_httpdGid));
        KovoServerInfo::warnAboutSharedFolderGroups(QFileInfo(etcDir).path(), config->_httpdGid, MON_LOG);
        KEventdMgr::init(config);
        return true;
    } catch (const KException& e) {
        const QString reason = QStringLiteral("Failed to start Eventd. Why? %1").arg(QString::fromLatin1(e.what()));
        KLOG(MON_LOG, KDebug::KERROR) << reason;
        sayOnTerminal(MON_LOG, reason);
        return false;
    }
}

int KEventdService::serviceMain(int, char**)
{
    _logStream = MON_LOG;
    _startupFailed = !KEventdMgr::getInstance()->startup();
    return _startupFailed ? 1 : 0;
}

void KEventdService::serviceShutdown()
{
    if (!_application || QThread::currentThread() != _application->thread())
        return;
    KLOG(MON_LOG, KDebug::KSYSTEM) << "Eventd is going down. Performing Shutdown";
    try {
        KEventdMgr::getInstance()->shutdown();
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KWARNING) << "Eventd Shutdown Failed:" << e.what();
    }
    KService::serviceShutdown();
}
