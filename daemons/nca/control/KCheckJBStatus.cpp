/*
 * Tests whether the Java bridge accepts a TCP connection. The address and port come from the start
 * command in watchdog-jb.ini, with defaults for pieces that are not there. Without that directive
 * the bridge counts as not installed and no event is raised; a failed connection raises the
 * offline event.
 */
#include "KCheckJBStatus.h"

#include "KScanDir.h"
#include "NCADaemonOfflineEvent.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCASchedulerThread.h"

#include <QtCore/QDir>
#include <QtNetwork/QTcpSocket>

KCheckJBStatus::KCheckJBStatus() : KScheduledTaskInterface("checkJBStatus") {}

KCheckJBStatus::~KCheckJBStatus() = default;

QString KCheckJBStatus::doGetCommandLineProperty(const QString& commandLine, const QString& name,
                                                 const QString& defaultValue)
{
    const QStringList pieces = commandLine.split(QLatin1Char(' '));
    for (const QString& raw : pieces) {
        const QString piece = raw.trimmed();
        // The first piece that starts with the name decides, even if it yields the default. For
        // the port, "-Dkovo.javamw.port=10002" gives "10002", while a bare "-Dkovo.javamw.port" or
        // one with a second "=" gives "10001".
        if (!piece.startsWith(name))
            continue;
        const QStringList parts = piece.split(QLatin1Char('='));
        return parts.size() == 2 ? parts.at(1).trimmed() : defaultValue;
    }
    return defaultValue;
}

void KCheckJBStatus::process(NCASchedulerThread* scheduler)
{
    static const QString directive = QStringLiteral("kovo_wd.process.java_daemon");
    const QString iniFile = scheduler->config._confDir + QDir::separator() + QStringLiteral("watchdog-jb.ini");
    KScanDir ini(NCA_LOG);
    ini.addFile(iniFile);
    ini.scan();
    QString commandLine;
    if (!ini.getStringValue(directive, commandLine)) {
        KLOG(NCA_LOG, KDebug::KDBG3) << "Could not locate directive 'kovo_wd.process.java_daemon' in file" << iniFile
                                     << ", assuming JB is not installed";
        return;
    }
    const QString port = doGetCommandLineProperty(commandLine, QStringLiteral("-Dkovo.javamw.port"),
                                                  QStringLiteral("10001"));
    const QString address = doGetCommandLineProperty(commandLine, QStringLiteral("-Dkovo.javamw.ip"),
                                                     QStringLiteral("127.0.0.1"));
    KLOG(NCA_LOG, KDebug::KDBG3) << "Attempting to connect JB on " << address << ":" << port;

    QTcpSocket socket;
    socket.connectToHost(address, static_cast<quint16>(port.toUInt() & 0xffff), QIODevice::ReadWrite,
                         QAbstractSocket::AnyIPProtocol);
    // Blocks the calling thread for up to 2000 ms, and needs no event loop. A refused connection
    // and a timeout are treated alike.
    if (!socket.waitForConnected(2000)) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "JB is not responding";
        NCADaemonOfflineEvent event(NCAEventId::DaemonOffline, &scheduler->config, scheduler->connection.Get());
        event._daemonName = QStringLiteral("jb");
        scheduler->eventDispatcher()->processEvent(event);
    }
    // Drops the connection at once, as no data is exchanged; it is harmless on a socket that never
    // connected.
    socket.abort();
}
