#include "NCAVhostTaskHandler.h"

#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KFileNotFoundException.h"
#include "KFileOpenException.h"
#include "KGlobals.h"
#include "KSimpleURL.h"
#include "NCACheckVHostsTask.h"
#include "NCAEditDocrootData.h"
#include "NCAEnableForDeplExtraData.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAIISHandler.h"
#include "NCALog.h"
#include "NCANewVHostExtraData.h"
#include "NCANodeStatus.h"
#include "NCAPortValidator.h"
#include "NCARestartManager.h"
#include "NCASchedulerPause.h"
#include "NCASchedulerThread.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"
#include "NCAVHostEvent.h"
#include "NCAValidateSSLFilesData.h"
#include "NCAVhostsNode.h"
#include "NCAWebServerParser.h"
#include "UIReplySender.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace
{
const int kAttempts = 5;

bool isIis(const NCATask& task)
{
    return task._config._webServerType == QLatin1String("iis");
}

const KovoServerInfo& infoOf(const NCATask& task)
{
    return task._config._serverInfo;
}

QString mainConfigDir(const NCATask& task)
{
    return QFileInfo(task._config._webServerConfigFile).absolutePath();
}

void raise(int id, const NCATask& task, KDbConnectionPtr connection, const QSharedPointer<NCAVhost>& vhost,
           const QString& text = QString())
{
    NCAVHostEvent event(id, task._config, connection, NCAVHostEvent::share(vhost));
    event._text = text;
    NCAEventDispatcher::get()->processEvent(event);
}

void markRestartRequired(const NCATask& task, KDbConnectionPtr connection)
{
    NCANodeStatus::updateRestartRequired(connection, task._config.getNodeInfo(), QString());
    NCARestartManager::get()->setState(2);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Node status updated to STATUS_RESTART_REQUIRED";
}

int firstPort(const QSharedPointer<NCAVhost>& vhost)
{
    return vhost->bindings.isEmpty() ? -1 : vhost->bindings.first().PORT;
}

QString withoutTrailingSlash(QString path)
{
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

/// The extra data as a JSON array; KException otherwise.
QJsonArray payloadArray(const QByteArray& extraData)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(extraData, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        throw KException(QStringLiteral("Extra data is not a JSON array: %1").arg(QString::fromUtf8(extraData)));
    return document.array();
}

/// A whole number from a JSON value; KException otherwise.
int idFrom(const QJsonValue& value)
{
    const double number = value.toDouble(0.5);
    if (!value.isDouble() || number != double(int(number)))
        throw KException(QStringLiteral("Not a virtual host id: %1")
                             .arg(QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))));
    return int(number);
}

/// The id-only creation entries the other members redeploy from.
QByteArray idOnlyEntries(const QList<int>& ids)
{
    QJsonArray array;
    for (int id : ids)
        array.append(QJsonObject{{QStringLiteral("name"), QString()},
                                 {QStringLiteral("port"), -1},
                                 {QStringLiteral("ssl_support"), false},
                                 {QStringLiteral("vhostId"), id}});
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

/// A document root that the deployment daemon sends becomes configuration
/// text and a link target: it must be one absolute path on one line.
bool isSafeDocumentRoot(const QString& path)
{
    if (!QDir::isAbsolutePath(path))
        return false;
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c == QLatin1Char('"'))
            return false;
    }
    return true;
}
} // namespace

void NCAVhostTaskHandler::installAll()
{
    using Table = NCATaskDispatchTable;
    // The argument of task 43 says whether the row was addressed to every node.
    Table::add({nca::AddNewVhost, Table::call(doAddNewVHost)});
    Table::add({nca::DeleteVhost, Table::call(doDeleteVHost)});
    Table::add({nca::EditVhost, Table::call(doEditVhost)});
    Table::add({nca::ValidateVHost, Table::call(validateVhost)});
    Table::add({nca::RedeployVhost, Table::call(doRedeployVhost)});
    Table::add({nca::ManageVhost, Table::call(doEnableVhostForDeployment)});
    Table::add({nca::UnManageVhost, Table::call(doDisableVhostForDeployment)});
    Table::add({nca::ModifyVhostDocroot, Table::call(doModifyVhostDocroot)});
    Table::add({nca::ValidateVhostSSL, Table::call(doValidSSLFiles)});
    Table::add({nca::RestoreVhostDocroot, Table::call(doRestoreVhostDocroot)});
}

// --- Validation ---

bool NCAVhostTaskHandler::canRunConfigTest(const NCATask& task, QString& reason, int& rc, QString& file)
{
    reason.clear();
    file.clear();
    rc = NCAVhost::RC_VALID;
    try {
        QSharedPointer<NCAWebServerParser> parser =
            NCAWebServerParser::createParser(task._config._webServerConfigFile, &infoOf(task), NCA_LOG, QString());
        parser->parse(NCAWebServerParser::CHECK_FILES_READABLE | NCAWebServerParser::CHECK_FILES_EXIST |
                      NCAWebServerParser::CHECK_SSL_FILES);
        return true;
    } catch (const KFileNotFoundException& e) {
        KLOG(NCA_LOG, KDebug::KDBG2) << "Can not run configtest:" << e.what();
        reason = QString::fromLocal8Bit(e.what());
        file = e.path;
        rc = NCAVhost::RC_FILE_NOT_FOUND;
        return false;
    } catch (const KFileOpenException& e) {
        KLOG(NCA_LOG, KDebug::KDBG2) << "Can not run configtest:" << e.what();
        reason = QString::fromLocal8Bit(e.what());
        file = e.path;
        rc = NCAVhost::RC_FILE_OPEN_ERROR;
        return false;
    } catch (const KException& e) {
        // The web server's own test judges anything else.
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCATask::canRunConfigTest():" << e.what();
        return true;
    }
}

void NCAVhostTaskHandler::runInternalTest(const NCATask& task, const QString& file, int& rc, QString& message)
{
    rc = NCAVhost::RC_VALID;
    message.clear();
    KLOG(NCA_LOG, KDebug::KDBG2) << "Running custom test on file:" << file;
    try {
        QSharedPointer<NCAWebServerParser> parser =
            NCAWebServerParser::createParser(file, &infoOf(task), NCA_LOG, mainConfigDir(task));
        parser->parse(NCAWebServerParser::CHECK_FILES_EXIST | NCAWebServerParser::STRICT_SYNTAX);
        if (parser->vhosts.empty()) {
            rc = NCAVhost::RC_INVALID;
            message = QStringLiteral("Could not find any vhost. Maybe a missing '}'?");
        }
    } catch (const KException& e) {
        rc = NCAVhost::RC_INVALID;
        message = QString::fromLocal8Bit(e.what());
    } catch (...) {
        rc = NCAVhost::RC_INVALID;
        message = QStringLiteral("Parse Error");
    }
}

unsigned NCAVhostTaskHandler::createVhostFilesFlags(const NCATask& task, bool temporary)
{
    unsigned flags = temporary ? unsigned(NCAVhost::CREATE_TEMPORARY) : 0u;
    if (task._config._phpFpm)
        flags |= NCAVhost::CREATE_PHP_FPM;
    return flags;
}

void NCAVhostTaskHandler::doValidateVhost(NCATask& task, KDbConnectionPtr connection, int& rc, QString& message,
                                          NCAVhost::CreateData& data, QSharedPointer<NCAVhost> stored, bool checkPort)
{
    if (stored) {
        if (data.port == -1)
            data.port = firstPort(stored);
        if (data.name.isEmpty())
            data.name = stored->NAME;
        if (data.sslCertificate.isEmpty())
            data.sslCertificate = stored->CRT_FILE;
        if (data.sslCertificateKey.isEmpty())
            data.sslCertificateKey = stored->CRT_KEY_FILE;
        if (data.sslCertificateChain.isEmpty())
            data.sslCertificateChain = stored->CRT_CHAIN_FILE;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Creating temporary VHOST and validating it";
    const QSharedPointer<NCAVhost> temporary =
        NCAVhost::createFiles(&infoOf(task), connection, data, NCA_LOG, createVhostFilesFlags(task, true));
    KLOG(NCA_LOG, KDebug::KDBG1) << "Validating vhost:" << temporary->toString(false);

    if (checkPort) {
        NCAPortValidator validator(connection, &infoOf(task));
        const int port = firstPort(temporary);
        if (!validator.isValid(port)) {
            rc = NCAVhost::RC_INVALID;
            message = QStringLiteral("Port %1 is reserved by Kovo Server").arg(port);
            return;
        }
    }

    QString reason;
    QString file;
    int unused = 0;
    if (canRunConfigTest(task, reason, unused, file)) {
        const NCAVhost::VALID_RC verdict =
            temporary->isValid(NCAVhost::ERROR_REPORTING_LEVEL(task._config.getWebserverErrorReportingLevel()),
                               infoOf(task), task._config.getApacheCtl(), message);
        if (verdict == NCAVhost::RC_VALID) {
            message.clear();
            rc = NCAVhost::RC_VALID;
        } else if (verdict == NCAVhost::RC_NO_VERDICT) {
            rc = NCAVhost::RC_NO_VERDICT;
        } else {
            rc = NCAVhost::RC_INVALID;
        }
    } else {
        runInternalTest(task, temporary->CONFIG_FILE, rc, message);
    }
}

int NCAVhostTaskHandler::validateVhost(NCATask& task, KDbConnectionPtr connection)
{
    NCANewVHostExtraData payload(task._extraData);
    if (!payload.valid)
        return NCAVhost::RC_INVALID;
    int rc = NCAVhost::RC_VALID;
    QString message;
    if (!payload.records.isEmpty())
        doValidateVhost(task, connection, rc, message, payload.records.first(), QSharedPointer<NCAVhost>(), true);
    task.sendResultReply(connection, rc, message);
    return rc;
}

void NCAVhostTaskHandler::doValidSSLFiles(NCATask& task, KDbConnectionPtr connection)
{
    int rc = NCAVhost::RC_VALID;
    QString message;
    UIReplySender reply(&task, connection, &rc, &message);
    NCAValidateSSLFilesData payload(task._extraData);
    if (!payload.valid)
        return;

    if (task._config._webServerType == QLatin1String("apache")) {
        const QString url = QStringLiteral("%1/nca_loaded_modules.php").arg(task._config.getUserWebServerAddress());
        KLOG(NCA_LOG, KDebug::KDBG3) << "Calling" << url;
        KSimpleURL request;
        const QByteArray page = request.fetch(url, 1000);
        if (request.getStatus() != 200)
            throw KException(QStringLiteral("Error occured while calling URL %1. %2").arg(url, request.getErrorString()));
        if (!page.contains("mod_ssl")) {
            rc = NCAVhost::RC_NO_SSL_MODULE;
            return;
        }
    }

    struct FileCheck
    {
        const QString& path;
        const char* checking;
        const char* cannotEnter;
    };
    const FileCheck checks[] = {
        {payload.sslCertificate, "Checking the existance of SSL Crt File:", "Cannot enter parent directory of crt file:"},
        {payload.sslCertificateKey, "Checking the existance of SSL Key File:",
         "Cannot enter parent directory of crt key file:"},
        {payload.sslCertificateChain, "Checking the existance of SSL Chain File:",
         "Cannot enter parent directory of crt chain file:"},
    };
    for (const FileCheck& check : checks) {
        if (&check.path == &payload.sslCertificateChain && check.path.isEmpty())
            continue;
        KLOG(NCA_LOG, KDebug::KDBG1) << check.checking << check.path;
        const QFileInfo info(check.path);
        if (KGlobals::canEnterDirectory(info.absolutePath())) {
            if (!info.exists()) {
                rc = NCAVhost::RC_FILE_NOT_FOUND;
                message = check.path;
                return;
            }
        } else {
            KLOG(NCA_LOG, KDebug::KDBG1) << check.cannotEnter << check.path << "assuming it exists";
        }
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "all is OK";
}

// --- Adding ---

void NCAVhostTaskHandler::doAddNewVHost(NCATask& task, KDbConnectionPtr connection, bool originating)
{
    NCASchedulerPause pause(task._config);
    NCANewVHostExtraData payload(task._extraData);
    if (!payload.valid)
        return;
    const bool iis = isIis(task);
    const int nodeId = task._config._nodeId;
    NCAVhost::List vhostsAdded;

    if (originating) {
        int result = NCAVhost::RC_VALID;
        QString message;
        for (NCAVhost::CreateData& entry : payload.records) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Creating temporary VHOST and validating it";
            // On Apache and nginx the copy's file goes when the record does, at the end of the entry.
            const QSharedPointer<NCAVhost> temporary =
                NCAVhost::createFiles(&infoOf(task), connection, entry, NCA_LOG, createVhostFilesFlags(task, !iis));

            const int port = firstPort(temporary);
            if (!NCAPortValidator(connection, &infoOf(task)).isValid(port)) {
                KLOG(NCA_LOG, KDebug::KNOTICE) << "Can not create vhost on port:" << port;
                task.sendResultReply(connection, NCAVhost::RC_INVALID,
                                     QStringLiteral("Port %1 is already used by Kovo Server").arg(port));
                return;
            }

            if (!iis) {
                try {
                    QSharedPointer<NCAWebServerParser> parser = NCAWebServerParser::createParser(
                        temporary->CONFIG_FILE, &infoOf(task), NCA_LOG, mainConfigDir(task));
                    parser->parse(NCAWebServerParser::NO_NAME_FROM_ADDRESS);
                    if (!parser->vhosts.empty() && parser->vhosts.front()->NAME.isEmpty()) {
                        KLOG(NCA_LOG, KDebug::KDBG1)
                            << "Error occured while adding new vhost: vhost name can not be empty";
                        task.sendResultReply(connection, NCAVhost::RC_INVALID,
                                             QStringLiteral("Empty vhost name provided"));
                        return;
                    }
                } catch (const KException& e) {
                    KLOG(NCA_LOG, KDebug::KERROR)
                        << "Error occured while adding new vhost: failed to parse vhost file. " << e.what();
                }
            }

            if (!entry.forceCreate && !iis) {
                QString reason;
                QString file;
                int unused = 0;
                int code = NCAVhost::RC_VALID;
                if (canRunConfigTest(task, reason, unused, file))
                    code = temporary->isValid(
                        NCAVhost::ERROR_REPORTING_LEVEL(task._config.getWebserverErrorReportingLevel()),
                        infoOf(task), task._config.getApacheCtl(), message);
                else
                    runInternalTest(task, temporary->CONFIG_FILE, code, message);
                if (code == NCAVhost::RC_VALID) {
                    result = NCAVhost::RC_VALID;
                    message.clear();
                } else if (code == NCAVhost::RC_NO_VERDICT) {
                    result = NCAVhost::RC_NO_VERDICT;
                } else {
                    KLOG(NCA_LOG, KDebug::KNOTICE) << "Invalid VHOST." << message;
                    task.sendResultReply(connection, NCAVhost::RC_INVALID, message);
                    return;
                }
            } else {
                KLOG(NCA_LOG, KDebug::KDBG1) << "VHost validation is skipped due to user request";
                result = NCAVhost::RC_VALID;
                message.clear();
            }
        }

        QString realDocRoot;
        QString uniqueName;
        QString templateText;
        // Only the first entry is written; the others were only validated.
        if (!iis && !payload.records.isEmpty()) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Creating VHOST on the file system ";
            const QSharedPointer<NCAVhost> written = NCAVhost::createFiles(
                &infoOf(task), connection, payload.records.first(), NCA_LOG, createVhostFilesFlags(task, false));
            written->print(KDebug::KDBG3);
            realDocRoot = written->REAL_DOCUMENT_ROOT;
            uniqueName = written->getUniqueName();
            templateText = written->TEMPLATE;
            KLOG(NCA_LOG, KDebug::KDBG1) << "Creating VHOST on the file system ... done";
        }

        NCAVhost::List nonModified, missing, newVhosts, modified, wrongOwner;
        NCACheckVHostsTask::checkVhosts(connection, task._config, nonModified, missing, newVhosts, modified,
                                        wrongOwner);
        for (const QSharedPointer<NCAVhost>& vhost : newVhosts) {
            vhost->TEMPLATE = templateText;
            if (!uniqueName.isEmpty() && vhost->getUniqueName() == uniqueName)
                vhost->setRealDocumentRoot(realDocRoot);
        }

        for (int attempt = 1;; ++attempt) {
            KDbTransaction transaction(connection.Get());
            vhostsAdded.clear();
            try {
                NCACheckVHostsTask::addVhosts(connection, newVhosts, vhostsAdded, &task._config, !iis);
                QList<int> ids;
                for (const QSharedPointer<NCAVhost>& vhost : vhostsAdded) {
                    if (vhost->OWNER != NCAVhost::OWNER_KOVO)
                        continue;
                    if (!iis)
                        vhost->redeploy(connection, nodeId, infoOf(task));
                    ids << vhost->ID;
                }
                if (task.shouldBroadcastTask(connection)) {
                    const QByteArray copies = idOnlyEntries(ids);
                    KLOG(NCA_LOG, KDebug::KDBG1)
                        << "Broadcasting task to other nodes with extraData set to:" << QString::fromUtf8(copies);
                    task.broadcast(connection, nca::AddNewVhost, nullptr, copies, false);
                }
                task.sendResultReply(connection, result, message);
                transaction.commit();
                break;
            } catch (const KException& e) {
                transaction.rollback();
                // A stop that gave the database up does not try it again.
                if (transaction.owned() && attempt < kAttempts && !KDbMysqlWait::givenUp()) {
                    KDbMysqlWait::pauseBeforeRetry(1000);
                    continue;
                }
                KLOG(NCA_LOG, KDebug::KWARNING) << "Exception thrown - rollback transaction";
                try {
                    for (const QSharedPointer<NCAVhost>& vhost : vhostsAdded) {
                        KLOG(NCA_LOG, KDebug::KWARNING) << "Rolling back vhost:" << vhost->toString(false);
                        vhost->deleteFiles();
                    }
                } catch (const KException&) {
                }
                task.sendResultReply(connection, NCAVhost::RC_INVALID, QString::fromLocal8Bit(e.what()));
                throw;
            }
        }

        if (vhostsAdded.empty()) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "***** Could not find any new vhost, dumping contents ********";
            const std::pair<const char*, const NCAVhost::List*> lists[] = {
                {"vhostsAdded:", &vhostsAdded}, {"non_modified_vhosts:", &nonModified},
                {"missing_vhosts:", &missing},   {"new_vhosts:", &newVhosts},
                {"modified_vhosts:", &modified}};
            for (const auto& list : lists) {
                KLOG(NCA_LOG, KDebug::KDBG1) << list.first;
                NCAVhost::printVhostsDBG1(*list.second, NCA_LOG);
            }
            KLOG(NCA_LOG, KDebug::KDBG1) << "*********** dump end ***************";
        }
    } else {
        QSharedPointer<NCAVhost> lastLoaded;
        for (int attempt = 1;; ++attempt) {
            KDbTransaction transaction(connection.Get());
            vhostsAdded.clear();
            lastLoaded.clear();
            try {
                for (const NCAVhost::CreateData& entry : payload.records) {
                    QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(connection, entry.vhostId, NCA_LOG);
                    if (!vhost) {
                        // Deleted since the copy was queued: nothing to write here.
                        KLOG(NCA_LOG, KDebug::KWARNING)
                            << "Vhost" << entry.vhostId << "no longer exists; it is not redeployed";
                        continue;
                    }
                    lastLoaded = vhost;
                    vhost->redeploy(connection, nodeId, infoOf(task));
                    vhostsAdded.push_back(vhost);
                }
                transaction.commit();
                break;
            } catch (const KException& e) {
                transaction.rollback();
                // A stop that gave the database up does not try it again.
                if (transaction.owned() && attempt < kAttempts && !KDbMysqlWait::givenUp()) {
                    KDbMysqlWait::pauseBeforeRetry(1000);
                    continue;
                }
                const QString text = QString::fromLocal8Bit(e.what());
                // Inside the caller's transaction the hosts before it are not
                // stored on their own: the failure is the caller's.
                if (!lastLoaded || !transaction.owned()) {
                    KLOG(NCA_LOG, KDebug::KERROR) << "Failed to redeploy vhost" << text;
                    throw;
                }
                NCAVhostsNode row(NCA_LOG);
                row.vhostId = lastLoaded->ID;
                row.nodeId = nodeId;
                row.status = NCAVhostsNode::VHOST_CREATE_ERROR;
                row.statusMessage = text;
                row.insertOrIgnore(connection);
                NCAVhostsNode::updateStatus(connection, lastLoaded->ID, nodeId, NCAVhostsNode::VHOST_CREATE_ERROR, text,
                                            NCA_LOG);
                KLOG(NCA_LOG, KDebug::KERROR)
                    << "Failed to redeploy vhost" << lastLoaded->toString(false) << "." << text;
                raise(NCAEventId::VHostAddFailed, task, connection, lastLoaded, text);
                // The hosts before it were redeployed.
                vhostsAdded.remove(lastLoaded);
                break;
            }
        }
    }

    for (const QSharedPointer<NCAVhost>& vhost : vhostsAdded)
        raise(NCAEventId::VHostAdded, task, connection, vhost);
    if (payload.records.isEmpty() || !payload.records.first().isDeployment)
        markRestartRequired(task, connection);
}

// --- Deleting, redeploying, document roots ---

int NCAVhostTaskHandler::doDeleteVHost(NCATask& task, KDbConnectionPtr connection)
{
    QList<int> ids;
    for (const QJsonValue& value : payloadArray(task._extraData))
        ids << idFrom(value);
    const int nodeId = task._config._nodeId;
    const bool iis = isIis(task);

    NCAVhost::List deleted;
    for (int attempt = 1;; ++attempt) {
        KDbTransaction transaction(connection.Get());
        deleted.clear();
        try {
            for (int id : ids) {
                QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(connection, id, NCA_LOG);
                if (!vhost)
                    continue;
                if (vhost->OWNER != NCAVhost::OWNER_KOVO) {
                    KLOG(NCA_LOG, KDebug::KNOTICE)
                        << "Will not delete vhost:" << vhost->toString(false) << ": it is a system vhost";
                    continue;
                }
                KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting entry from NCA_VHOSTS_NODES for vhostId:" << id
                                             << "and node-id:" << nodeId;
                NCAVhostsNode::deleteByVhostId(connection, id, nodeId, NCA_LOG);
                KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting entry from NCA_VHOSTS_NODES for vhostId:" << id
                                             << "and node-id:" << nodeId << "... done";
                KLOG(NCA_LOG, KDebug::KDBG1) << "Removing vhost from table NCA_VHOSTS with ID:" << id;
                vhost->print(KDebug::KDBG3);
                NCAVhost::deleteById(connection, id, NCA_LOG);
                KLOG(NCA_LOG, KDebug::KDBG1) << "Removing vhost from table NCA_VHOSTS with ID:" << id << "... done";
                if (iis) {
                    NCAIISHandler sites(task._config._installDir, NCA_LOG);
                    if (sites.siteExists(vhost->NAME))
                        sites.deleteWebSite(vhost->NAME);
                    else
                        KLOG(NCA_LOG, KDebug::KWARNING) << "Could not find iis website to delete -" << vhost->NAME;
                }
                vhost->deleteFilesAndFolders(task._config._installDir, task._config._confDir);
                deleted.push_back(vhost);
            }
            transaction.commit();
            break;
        } catch (const KException&) {
            transaction.rollback();
            // A stop that gave the database up does not try it again.
            if (!transaction.owned() || attempt >= kAttempts || KDbMysqlWait::givenUp())
                throw;
            KDbMysqlWait::pauseBeforeRetry(1000);
        }
    }

    if (task._nodeId == -1 && !connection->isSQlite()) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Sending task to other nodes in the cluster";
        task.broadcast(connection, nca::DeleteVhost, nullptr, task._extraData, false);
    }
    for (const QSharedPointer<NCAVhost>& vhost : deleted)
        raise(NCAEventId::VHostRemoved, task, connection, vhost);
    if (!iis)
        markRestartRequired(task, connection);
    return 1;
}

void NCAVhostTaskHandler::doRedeployVhost(NCATask& task, KDbConnectionPtr connection)
{
    const QJsonArray items = payloadArray(task._extraData);
    if (items.isEmpty())
        throw KException(QStringLiteral("No vhost id in the extra data"));
    const int id = idFrom(items.first());
    KLOG(NCA_LOG, KDebug::KDBG1) << "Redeploying vhost ID:" << id;
    QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(connection, id, NCA_LOG);
    if (!vhost)
        throw KException(QStringLiteral("Vhost %1 does not exist").arg(id));
    try {
        vhost->redeploy(connection, task._config._nodeId, infoOf(task));
        KLOG(NCA_LOG, KDebug::KDBG1) << "Redeploying vhost ID:" << id << "...done";
    } catch (const KException& e) {
        raise(NCAEventId::VHostRedeployFailed, task, connection, vhost, QString::fromLocal8Bit(e.what()));
        throw;
    }
    raise(NCAEventId::VHostRedeployed, task, connection, vhost);
    markRestartRequired(task, connection);
    if (task._nodeId == -1)
        task.broadcast(connection, nca::RedeployVhost, nullptr, task._extraData, false);
}

void NCAVhostTaskHandler::doModifyVhostDocroot(NCATask& task, KDbConnectionPtr connection)
{
    if (task._config._webServerType != QLatin1String("apache")) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Modify vhost is only needed for apache";
        return;
    }
    NCAEditDocrootData payload(task._extraData);
    if (payload.vhostId != -1)
        doModifyVhostDocroot(task, connection, payload.vhostId, payload.docroot, payload.realDocroot);
}

void NCAVhostTaskHandler::doModifyVhostDocroot(NCATask& task, KDbConnectionPtr connection, int vhostId,
                                               const QString& docroot, const QString& realDocroot)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Modifying vhost document root";
    QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(connection, vhostId, NCA_LOG);
    const bool iis = isIis(task);
    if ((!vhost || vhost->OWNER != NCAVhost::OWNER_KOVO) && !iis) {
        KLOG(NCA_LOG, KDebug::KNOTICE) << "Can not modify document root for a non Kovo vhost";
        return;
    }
    if (iis) {
        if (!vhost)
            throw KException(QStringLiteral("Vhost %1 does not exist").arg(vhostId));
        NCAIISHandler(task._config._installDir, NCA_LOG).modifyWebSiteDocroot(vhost->NAME, docroot);
        vhost->setOrigDocumentRoot(vhost->DOCUMENT_ROOT);
        vhost->updateOrigDocRoot(connection);
        return;
    }
    for (const QString* path : {&docroot, &realDocroot}) {
        if (!path->isEmpty() && !isSafeDocumentRoot(*path))
            throw KException(QStringLiteral("Invalid document root: '%1'").arg(*path));
    }
    if (docroot.isEmpty())
        throw KException(QStringLiteral("Invalid document root: ''"));

    if (!realDocroot.isEmpty()) {
        vhost->setRealDocumentRoot(realDocroot);
        vhost->updateRealDocRoot(connection);
    }
    if (withoutTrailingSlash(docroot) == withoutTrailingSlash(vhost->DOCUMENT_ROOT)) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Modifying vhost document root in the database is not required";
    } else if (task._config._phpFpm) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Apache FPM configuration. Updating symlink:" << vhost->DOCUMENT_ROOT << "->"
                                     << docroot;
        // Only a link is replaced, never a folder of that name.
        const QFileInfo link(vhost->DOCUMENT_ROOT);
        if (link.isAbsolute() && link.isSymLink() && QFile::remove(vhost->DOCUMENT_ROOT))
            KGlobals::createSymlink(docroot, vhost->DOCUMENT_ROOT, NCA_LOG);
        return;
    } else {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Modifying vhost document root in the database";
        KLOG(NCA_LOG, KDebug::KDBG1) << "Old docroot:" << vhost->DOCUMENT_ROOT;
        KLOG(NCA_LOG, KDebug::KDBG1) << "New docroot:" << docroot;
        QSharedPointer<NCAWebServerParser> parser =
            NCAWebServerParser::createParser(vhost->CONFIG_FILE, &infoOf(task), NCA_LOG, QString());
        parser->parse(NCAWebServerParser::SKIP_FILE_CHECKS);
        if (parser->vhosts.empty())
            throw KException(QStringLiteral("No vhost found in configuration file %1").arg(vhost->CONFIG_FILE));
        const QSharedPointer<NCAVhost> parsed = parser->vhosts.front();
        KLOG(NCA_LOG, KDebug::KDBG1) << "doModifyVhostDocroot: the following vhost was parsed:";
        parsed->print(KDebug::KDBG1);
        const QString oldRoot = parsed->DOCUMENT_ROOT;
        KLOG(NCA_LOG, KDebug::KDBG1) << "Will search and replace the following docroot:" << oldRoot;
        if (!vhost->TEMPLATE.contains(QLatin1String("${docroot}")))
            KLOG(NCA_LOG, KDebug::KDBG1) << "Could not find ${docroot} in the template. Searching and replacing"
                                         << oldRoot << "->" << docroot;
        QString text = vhost->TEXT;
        // An empty old root would insert the new one between every character.
        if (!oldRoot.isEmpty()) {
            text.replace(oldRoot, docroot);
            text.replace(KGlobals::toNativePath(oldRoot), docroot);
        }
        vhost->setDocumentRoot(docroot);
        vhost->TEXT = text;
        vhost->update(connection);
    }
    vhost->checkBeforeRedeploy(infoOf(task), mainConfigDir(task), NCAWebServerParser::SKIP_FILE_CHECKS);
    vhost->redeploy(connection, task._config._nodeId, infoOf(task));
    KLOG(NCA_LOG, KDebug::KDBG1) << "Vhost content is now set to:\n" << vhost->TEXT;
}

void NCAVhostTaskHandler::doRestoreVhostDocroot(NCATask& task, KDbConnectionPtr connection)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Restoring vhost document root";
    int id = -1;
    try {
        const QJsonArray items = payloadArray(task._extraData);
        if (items.isEmpty() || !items.first().isObject())
            throw KException(QStringLiteral("The first element is not an object"));
        id = idFrom(items.first().toObject().value(QStringLiteral("vhostId")));
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "doRestoreVhostDocroot:" << e.what();
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Vhost ID is:" << id;
    QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(connection, id, NCA_LOG);
    if (!vhost) {
        KLOG(NCA_LOG, KDebug::KNOTICE) << "Can not modify document root for a non Kovo vhost";
        return;
    }
    if (vhost->ORIG_DOCUMENT_ROOT.isEmpty()) {
        // Nothing was moved: there is no root to go back to.
        KLOG(NCA_LOG, KDebug::KNOTICE) << "Vhost" << id << "has no original document root to restore";
        return;
    }
    doModifyVhostDocroot(task, connection, id, vhost->ORIG_DOCUMENT_ROOT, vhost->ORIG_DOCUMENT_ROOT);
}

// --- Management for deployments ---

void NCAVhostTaskHandler::doEnableVhostForDeployment(NCATask& task, KDbConnectionPtr connection)
{
    NCAEnableForDeplExtraData payload(task._extraData);
    if (payload.vhostId == -1)
        return;
    QSharedPointer<NCAVhost> vhost;
    try {
        vhost = NCAVhost::loadById(connection, payload.vhostId, NCA_LOG);
        if (!vhost)
            throw KException(QStringLiteral("Vhost %1 does not exist").arg(payload.vhostId));
        KLOG(NCA_LOG, KDebug::KDBG1) << "Managing vhost:" << vhost->toString(false);
        vhost->changeToManaged(connection, infoOf(task), task._nodeId == -1 && payload.updateBlueprint);
        raise(NCAEventId::VHostManaged, task, connection, vhost);
        if (task._nodeId == -1)
            task.broadcast(connection, nca::ManageVhost, nullptr, task._extraData, false);
        NCASchedulerThread* scheduler = nullptr;
        try {
            scheduler = NCASchedulerThread::instance();
        } catch (const KException&) {
            // No scheduler thread: its first pass runs when it starts.
        }
        if (scheduler)
            scheduler->wakeupNext();
    } catch (const KException& e) {
        raise(NCAEventId::VHostManageFailed, task, connection, vhost, QString::fromLocal8Bit(e.what()));
        throw;
    }
}

void NCAVhostTaskHandler::doDisableVhostForDeployment(NCATask& task, KDbConnectionPtr connection)
{
    NCAEnableForDeplExtraData payload(task._extraData);
    if (payload.vhostId == -1)
        return;
    QSharedPointer<NCAVhost> vhost;
    try {
        vhost = NCAVhost::loadById(connection, payload.vhostId, NCA_LOG);
        if (!vhost)
            throw KException(QStringLiteral("Vhost %1 does not exist").arg(payload.vhostId));
        KLOG(NCA_LOG, KDebug::KDBG1) << "UnManaging vhost:" << vhost->toString(false);
        vhost->changeToUnManaged(connection, infoOf(task), task._nodeId == -1);
        if (task._nodeId == -1)
            task.broadcast(connection, nca::UnManageVhost, nullptr, task._extraData, false);
        raise(NCAEventId::VHostUnmanaged, task, connection, vhost);
    } catch (const KException& e) {
        raise(NCAEventId::VHostUnmanageFailed, task, connection, vhost, QString::fromLocal8Bit(e.what()));
        throw;
    }
}

// --- Editing ---

void NCAVhostTaskHandler::doEditVhost(NCATask& task, KDbConnectionPtr connection)
{
    int code = NCAVhost::RC_INVALID;
    QString message;
    UIReplySender reply(&task, connection, &code, &message);
    NCANewVHostExtraData payload(task._extraData);
    if (!payload.valid || payload.records.isEmpty())
        return;
    NCAVhost::CreateData entry = payload.records.first();
    const bool originating = task._nodeId == -1;

    try {
        QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(connection, entry.vhostId, NCA_LOG);
        if (!vhost) {
            KLOG(NCA_LOG, KDebug::KNOTICE) << "Can not edit vhost" << entry.vhostId << ": it does not exist";
            code = NCAVhost::RC_INVALID;
            message = QStringLiteral("Vhost %1 does not exist").arg(entry.vhostId);
            return;
        }
        if (vhost->OWNER != NCAVhost::OWNER_KOVO) {
            KLOG(NCA_LOG, KDebug::KNOTICE) << "Can not edit a non Kovo vhost!";
            code = NCAVhost::RC_INVALID;
            message = QStringLiteral("Can not edit a non Kovo vhost");
            return;
        }
        if (entry.forceCreate) {
            code = NCAVhost::RC_VALID;
        } else {
            doValidateVhost(task, connection, code, message, entry, vhost, false);
            if (code == NCAVhost::RC_INVALID)
                return;
        }

        if (originating) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Updating vhostId:" << entry.vhostId;
            NCAVhost::CreateData request;
            request.name = vhost->NAME;
            request.templateText = vhost->TEXT;
            request.sslSupport = vhost->IS_SSL != 0;
            request.port = firstPort(vhost);
            request.vhostId = vhost->ID;
            request.sslCertificate = vhost->CRT_FILE;
            request.sslCertificateKey = vhost->CRT_KEY_FILE;
            request.sslCertificateChain = vhost->CRT_CHAIN_FILE;
            request.sslAppName = vhost->SSL_APP_NAME;
            request.isDeployment = false;
            const NCAVhost::CreateData& first = payload.records.first();
            request.templateText = first.templateText;
            request.sslCertificate = first.sslCertificate;
            request.sslCertificateKey = first.sslCertificateKey;
            request.sslCertificateChain = first.sslCertificateChain;
            request.sslAppName = first.sslAppName;
            const QSharedPointer<NCAVhost> temporary = NCAVhost::createFiles(
                &infoOf(task), connection, request, NCA_LOG, createVhostFilesFlags(task, true));
            if (firstPort(temporary) != firstPort(vhost)) {
                KLOG(NCA_LOG, KDebug::KNOTICE) << "Changing vhost" << vhost->toString(false) << "port is _not_ allowed";
                code = NCAVhost::RC_PORT_CHANGED;
                message.clear();
                return;
            }
            if (temporary->NAME != vhost->NAME) {
                KLOG(NCA_LOG, KDebug::KNOTICE) << "Changing vhost" << vhost->toString(false) << "name is _not_ allowed";
                code = NCAVhost::RC_NAME_CHANGED;
                message.clear();
                return;
            }
            vhost->copy(temporary);
            vhost->ID = entry.vhostId;
            vhost->update(connection);
        }

        vhost->redeploy(connection, task._config._nodeId, infoOf(task));
        raise(NCAEventId::VHostModified, task, connection, vhost);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Could not edit vhostId:" << entry.vhostId << "." << e.what();
    }

    markRestartRequired(task, connection);
    if (originating)
        task.broadcast(connection, nca::EditVhost, nullptr, task._extraData, false);
}
