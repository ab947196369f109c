/*
 * Works out which files and sockets a daemon creates in shared folders, from the settings that
 * daemon reads. readSettings() comes first: the daemon's own ini file, or a fixed rule for apd,
 * gives the global directives file, which then gives the folders and ids. daemonNames() turns
 * those settings into a log file, a store folder, listening sockets and an ordered list of own
 * names. Paths that settings place pass through tmpName(), which drops whatever is not a plain
 * name in tmp/. The result also depends on the environment of the calling process, which has to
 * match the daemon's.
 */
#include "DaemonNames.h"

#include "KApplicationParametersRegistry.h"
#include "KException.h"
#include "KGlobals.h"
#include "KMMapAllocator.h"
#include "KNamedPipe.h"
#include "KURI.h"
#include "KovoServerInfo.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace DaemonFiles
{
namespace
{
QByteArray textOf(const KApplicationParametersRegistry& registry, const char* name)
{
    QString value;
    registry.getValue(QLatin1String(name), value);
    return QFile::encodeName(value);
}

/// A folder's path as the daemon joins names to it, without "." and "..".
QByteArray folderOf(const QByteArray& path)
{
    // A relative path is resolved against the current directory. The cleaning works on the text
    // alone and follows no symbolic links: "/a/b/../log/" becomes "/a/log". With the trailing
    // slash gone, callers can append "/" and a name.
    return QFile::encodeName(QDir::cleanPath(QFileInfo(QFile::decodeName(path)).absoluteFilePath()));
}

/// An int the installer may leave unwritten (the descriptor gives none): 0
/// then, as the daemons read it.
int writtenInt(const KApplicationParametersRegistry& registry, const char* name)
{
    // The list is searched first so that getValue() is asked just for a name that has a value; an
    // absent one ends in the 0 below.
    for (const auto& pair : registry.getValuesList())
        if (pair.first == name) {
            int value = 0;
            registry.getValue(QLatin1String(name), value);
            return value;
        }
    return 0;
}

/// The socket file that eventd's transport parameter names: "unix://<path>",
/// else (not a transport URI) "<temp dir>/monitor_<parameter>"; none for a
/// network address.
QByteArray monitorSocket(const QByteArray& parameter, const QByteArray& tempDir)
{
    const QString path =
        KovoServerInfo::getMonitorNetworkPath(QString::fromUtf8(parameter), QFile::decodeName(tempDir), KDebug::DEVNULL);
    KURI uri;
    // A path equal to the parameter means it was not turned into a monitor_ file name, so it is
    // tried as a URI. A URI of another type than unix gives an empty result, which daemonNames()
    // takes as "no socket file".
    if (path == QString::fromUtf8(parameter) && uri.parse(path, KDebug::DEVNULL))
        return uri.getUriType() == KURI::kUnix ? QFile::encodeName(uri.getPath()) : QByteArray();
    return QFile::encodeName(path);
}

// Ends the name of eventd's lock file; when the variable is unset, nothing is appended.
QByteArray installationUid()
{
    return qgetenv("INSTALLATION_UID");
}
} // namespace

Settings readSettings(const QString& install, const QByteArray& program)
{
    const QString etc = install + QStringLiteral("/etc");
    // Both values go into one arg() call, so a "%2" inside the installation path is not taken for
    // a placeholder.
    const QString ini = QStringLiteral("%1/%2.ini").arg(etc, QString::fromLatin1(program));
    Settings settings;
    QString globalsFile;
    // Each branch must set globalsFile, which the shared part below reads. Fields that belong to
    // another daemon stay empty.
    if (program == "taskd") {
        const KApplicationParametersRegistry own(QStringLiteral("kovo_jobqueue"),
                                                 QString::fromUtf8(KovoServerInfo::readDescriptor(etc, QStringLiteral("taskd.xml"))),
                                                 {ini});
        own.getValue(QStringLiteral("global_directives_ini_file"), globalsFile);
        settings.binding = textOf(own, "binding");
    } else if (program == "eventd") {
        const KApplicationParametersRegistry own(QStringLiteral("kovo_monitor"),
                                                 QString::fromUtf8(KovoServerInfo::readDescriptor(etc, QStringLiteral("eventd.xml"))),
                                                 {ini});
        own.getValue(QStringLiteral("global_directives_ini_file"), globalsFile);
        settings.singleInstance = textOf(own, "single_instance_sem");
        settings.eventsTransport = textOf(own, "daemon.events_transport_parameter");
        settings.commandsTransport = textOf(own, "daemon.commands_transport_parameter");
    } else if (program == "apd") {
        // apd takes the global directives file of the installation its ini
        // file lies in (KovoServerInfo's of that root), whatever it says.
        globalsFile = QStringLiteral("%1/KovoGlobalDirectives.ini").arg(etc);
    } else {
        // Thrown before the global directives are read, so an unknown program name yields no
        // half-filled settings.
        throw KException(QStringLiteral("%1 is no daemon of the installation").arg(QString::fromLatin1(program)));
    }
    const KApplicationParametersRegistry globals(
        KApplicationParametersRegistry::GlobalDirectives(),
        QString::fromUtf8(KovoServerInfo::readDescriptor(etc, QStringLiteral("KovoGlobalDirectives.xml"))), globalsFile);
    settings.logDir = textOf(globals, "log_dir");
    settings.tempDir = textOf(globals, "temp_dir");
    settings.dataDir = textOf(globals, "data_dir");
    settings.installDir = textOf(globals, "install_dir");
    settings.httpdUid = writtenInt(globals, "httpd_uid");
    settings.httpdGid = writtenInt(globals, "httpd_gid");
    return settings;
}

QByteArray tmpName(const QByteArray& path, const QByteArray& tmpDir)
{
    QByteArray name = path;
    const int slash = path.lastIndexOf('/');
    if (slash >= 0) {
        // Both folders are cleaned before they are compared, so a doubled or trailing slash makes
        // no difference. With tmpDir "/i/tmp/", the path "/i/tmp/a.sock" gives "a.sock", while
        // "/i/tmp/sub/a.sock" gives an empty result.
        if (QDir::cleanPath(QFile::decodeName(path.left(slash))) != QDir::cleanPath(QFile::decodeName(tmpDir)))
            return QByteArray();
        name = path.mid(slash + 1);
    }
    // Letters, digits, "_", "." and "-", not first.
    const auto allowed = [](char byte, bool first) {
        // Plain byte ranges, independent of the locale. Barring "." and "-" from the first place
        // rules out "..", hidden files and names that look like options.
        return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
               byte == '_' || (!first && (byte == '.' || byte == '-'));
    };
    for (int i = 0; i < name.size(); ++i)
        if (!allowed(name.at(i), i == 0))
            return QByteArray();
    // A path that ends in a slash arrives here with an empty name, which callers treat like a
    // refusal.
    return name;
}

DaemonNames daemonNames(const QByteArray& program, const QByteArray& pidName, const Settings& settings)
{
    // Taken from this process's environment, and distinct from settings.tempDir, the directive
    // that relative socket paths are joined to.
    const QByteArray tmpDir = QFile::encodeName(KGlobals::tempDirectory());
    DaemonNames names;
    const QByteArray logDir = folderOf(settings.logDir);
    // The first entry names logFile, so "apd" has to stay in front. The others matter for the own
    // names below.
    const QList<QByteArray> logs =
        program == "apd" ? QList<QByteArray>{"apd", "statistics", "url_scope_daemon"} : QList<QByteArray>{program};
    names.logFile = logDir + '/' + logs.first() + ".log";
    names.storeDir = folderOf(settings.dataDir) + "/db";

    // Computed for all three daemons, but listed as a listening socket just for taskd and eventd.
    const QByteArray channel = KNamedPipe::socketPath("nca_" + program, tmpDir);
    if (program == "taskd") {
        names.sockets << channel;
        const KovoServerInfo info(QFile::decodeName(settings.installDir), QString(), KDebug::DEVNULL);
        names.sockets << QFile::encodeName(info.getTmp()) + "/jobqueue_cli_status";
        if (settings.binding.startsWith("unix://")) {
            const QByteArray path = settings.binding.mid(7);
            names.sockets << (path.startsWith('/') ? path : settings.tempDir + '/' + path);
        }
    } else if (program == "eventd") {
        names.sockets << channel;
        for (const QByteArray& parameter : {settings.eventsTransport, settings.commandsTransport}) {
            const QByteArray socket = monitorSocket(parameter, settings.tempDir);
            if (!socket.isEmpty())
                names.sockets << socket;
        }
    }

    // Drops a path silently when tmpName() refuses it. A lock file setting that contains a slash,
    // for instance, points into a deeper folder and gets no entry.
    const auto inTmp = [&](const QByteArray& path, bool keep) {
        const QByteArray name = tmpName(path, tmpDir);
        if (!name.isEmpty())
            names.own.push_back({tmpDir, name, QByteArray(), false, keep});
    };
    names.own.push_back({tmpDir, pidName + ".pid", QByteArray(), false, true});
    inTmp(channel, true);
    for (const QByteArray& log : logs) {
        names.own.push_back({logDir, log + ".log", QByteArray(), false, true});
        // A pattern with an empty suffix: for taskd it covers every name in the log folder that
        // begins with "taskd_".
        names.own.push_back({logDir, log + '_', QByteArray(), true, true});
        // The key files of the log's rotation semaphore, which stays its maker's.
        const QByteArray key = QFile::encodeName(KGlobals::makeSemFilePath(QString::fromLatin1(log + "_rotationSem")));
        // Entered with keep false, so this file and its "_semid" companion are to be removed and
        // not handed over.
        inTmp(key, false);
        inTmp(key + "_semid", false);
    }
    // Sockets outside tmp/ remain in names.sockets but get no own entry. The channel of taskd and
    // eventd was already entered above and comes again here, so code that walks the list must
    // accept a repeated name.
    for (const QByteArray& socket : names.sockets)
        inTmp(socket, true);
    if (program == "eventd") {
        // Matches by beginning and end, so it also covers monitor sockets whose parameter has
        // since changed.
        names.own.push_back({tmpDir, "monitor_", ".sock", true, true});
        // Its one-daemon lock file and the shared memory file the workers map.
        inTmp(tmpDir + '/' + settings.singleInstance + installationUid(), true);
        inTmp(KMMapAllocator::pathForName("CollectorUptimeSHM"), true);
    } else if (program == "apd") {
        names.own.push_back({tmpDir, "apd", QByteArray(), false, true});
    }
    return names;
}
} // namespace DaemonFiles
