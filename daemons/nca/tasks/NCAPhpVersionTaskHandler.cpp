/*
 * Changes the PHP version a node runs and reports facts about its PHP and web server. A switch
 * validates the requested version, moves the active link, restarts the web server, and only then
 * updates the database, the node profile and, if needed, the version's blueprint. The profile and
 * the PHP information page both come from HTTP calls to the node's own web server through
 * NCAUserWebServer. The switch task logs a KException and ends, whereas the PHP information task
 * lets it out to its caller.
 */
#include "NCAPhpVersionTaskHandler.h"

#include "KCompress.h"
#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KGlobals.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KSafeSqlQuery.h"
#include "KovoServerInfo.h"
#include "NCA.h"
#include "NCAExtension.h"
#include "NCALog.h"
#include "NCANodeProfile.h"
#include "NCAReply.h"
#include "NCARestartTaskHandler.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"
#include "NCATransactionRetry.h"
#include "NCAUserWebServer.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

void NCAPhpVersionTaskHandler::installAll()
{
    using Table = NCATaskDispatchTable;
    Table::add({nca::SwitchPHPVersion, Table::call(doHandleSwitchPHPTask)});
    Table::add({nca::GetPHPInfo, Table::call(doGetPHPInfo)});
}

bool NCAPhpVersionTaskHandler::doSwitchPHPVersion(NCATask& task, const QString& version, const NCAConfig& config,
                                                  KDbConnectionPtr connection)
{
    KovoServerInfo info(config._installDir, QString());
    const QString packages = info.getPHPPackagesDir();
    // The version names a directory the link and the web server will use:
    // only one of the installed version directories is taken, never a path.
    if (!info.getAvailablePHPVersions().contains(version)) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCATask::doSwitchPHPVersion:" << version
                                      << "is not an installed PHP version. Cannot switch the PHP version";
        return false;
    }
    const QString directory = QDir::toNativeSeparators(QStringLiteral("%1/%2").arg(packages, version));
    const QString binary = QDir::toNativeSeparators(QStringLiteral("%1/bin/%2").arg(directory, QStringLiteral("php")));
    KLOG(NCA_LOG, KDebug::KDBG1) << "Checking" << binary << "...";
    // All checks come before the link is moved, so a refused version leaves the link, the web
    // server and the database as they were.
    if (!QFileInfo::exists(binary)) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCATask::doSwitchPHPVersion:" << binary
                                      << "does not exist. Cannot switch the PHP version";
        return false;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Moving active PHP version to" << directory << "...";
    if (!QFileInfo(directory).isDir()) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCATask::doSwitchPHPVersion:" << directory << "is not a directory";
        return false;
    }
    // The link has to move before the restart, since the web server would otherwise come up with
    // the previous version.
    KGlobals::createSymlink(directory, info.getActivePHPDirSymlink(), NCA_LOG);

    KLOG(NCA_LOG, KDebug::KDBG1) << "Restarting web server for PHP change";
    NCARestartTaskHandler::doRestartDaemon(task, NCARestartTaskHandler::WebServer, *connection.Get());

    // The retry helper repeats the whole block up to 10 times, so the statement inside gets a
    // count of 1; a 10 there as well could multiply to 100 attempts.
    NCATransactionRetry::run(connection, 10, [&] {
        KSafeSqlQuery query(connection->getDatabase(), true);
        // The comparison yields 1 or 0 for each row, so one statement sets the new version and
        // clears the old. With 8.1 requested, the 8.1 row gets ACTIVE=1 and the 7.4 row gets 0.
        query.prepare(QStringLiteral("UPDATE NCA_PHP_VERSIONS SET ACTIVE=(PHP_VERSION_SHORT = :PHP_VERSION_SHORT)"));
        query.bindValue(QStringLiteral(":PHP_VERSION_SHORT"), version);
        query.execWithRetries(NCA_LOG, 1);
    });

    // Comes after the restart because the facts are fetched from the web server, which by then has
    // been told to take up the new version.
    writeNodeProfile(config, connection);

    // A version that already has extension rows keeps them; the blueprint is created only for one
    // that has none.
    if (NCAExtension::loadByPHP(connection, version).isEmpty())
        NCA::doCreateBlueprint(connection, false, version);
    return true;
}

void NCAPhpVersionTaskHandler::doHandleSwitchPHPTask(NCATask& task, KDbConnectionPtr connection)
{
    try {
        KJSONRoot root(task._extraData);
        const QString version = root.toElement().namedObject(QStringLiteral("phpVersion")).toString();
        // A failed switch is reported as such and goes to no other member.
        if (!doSwitchPHPVersion(task, version, task._config, connection))
            return;
        KLOG(NCA_LOG, KDebug::KNOTICE) << "Active PHP version changed to" << version;
        // Reached only after the local switch succeeded, so a version that cannot be activated
        // here is not spread to the other members.
        if (task._nodeId == -1)
            task.broadcast(connection, nca::SwitchPHPVersion, nullptr, task._extraData, false);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "doSwitchPHPVersion:" << e.what();
    }
}

void NCAPhpVersionTaskHandler::writeNodeProfile(const NCAConfig& config, KDbConnectionPtr connection)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "Writing node profile";
    NCAUserWebServer server(config);
    const QString url = server.url(NCAUserWebServer::NodeProfile, NCAUserWebServer::Parameters());
    KLOG(NCA_LOG, KDebug::KDBG3) << "Calling" << url;
    // Without an answer the method returns before touching the database, so an earlier profile row
    // stays as it is.
    if (!server.call(NCAUserWebServer::NodeProfile)) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Unable to get node profile from" << url << "." << server.errorString();
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Received profile";
    // Has to be read before the KDbTransaction below is constructed; afterwards it could no longer
    // tell a caller's transaction from the one opened here.
    const bool own = !connection->isInTransaction();
    try {
        KDbTransaction transaction(connection.Get());
        KJSONRoot root(server.body());
        KJSONElement top = root.toElement();
        // Facts the answer lacks are stored empty, not NULL.
        NCANodeProfile profile(config._installDir);
        profile._os = profile._arch = profile._webserver = profile._phpVersion = QStringLiteral("");
        // The position in the walk is held by top itself, which is why the next member is asked of
        // top and not of member. Names other than the four below are ignored.
        for (KJSONElement member = top.firstChild(); member.isOk(); member = top.nextChild()) {
            const QString name = member.getName();
            const QString value = member.getValue().toString();
            if (name == QLatin1String("os"))
                profile._os = value;
            else if (name == QLatin1String("arch"))
                profile._arch = value;
            else if (name == QLatin1String("phpversion"))
                profile.setPhpVersion(value);
            else if (name == QLatin1String("webserver"))
                profile._webserver = value;
        }
        profile._nodeId = config._nodeId;
        profile.update(connection);
        transaction.commit();
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "doWriteNodeProfile:" << e.what();
        // Inside the caller's transaction the failure is the caller's.
        if (!own)
            throw;
    }
}

void NCAPhpVersionTaskHandler::doGetPHPInfo(NCATask& task, KDbConnectionPtr connection)
{
    NCAUserWebServer server(task._config);
    KLOG(NCA_LOG, KDebug::KDBG3) << "Reading PHP Info from URL:"
                                 << server.url(NCAUserWebServer::PhpInfo, NCAUserWebServer::Parameters());
    // Unlike the profile, which tolerates a silent web server, this failure is thrown, and no
    // reply row is written.
    if (!server.call(NCAUserWebServer::PhpInfo))
        throw KException(QStringLiteral("Could not fetch PHP info. %1").arg(server.errorString()));
    KLOG(NCA_LOG, KDebug::KDBG3) << "Reading PHP Info from WebServer... done";
    NCAReply reply;
    // The sequence ties the reply to its request. The node id comes from the configuration because
    // the task's own may be -1, which would not tell who answered.
    reply._taskSequence = task._sequence;
    reply._taskId = task._taskId;
    reply._nodeId = task._config._nodeId;
    reply._body = KCompress::zlibCompress(server.body(), -1);
    reply.update(connection);
}
