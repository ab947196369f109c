/*
 * Looks after the toolbar: switching it off, trimming its URL database and publishing its valid
 * access tokens to PHP as a JSON file. The toolbar's SQLite file is either opened directly or read
 * and trimmed by the store reader; throughTheReader() makes that choice, and an empty result means
 * direct access. Tokens from either route end up in the same list, are filtered by expiry and are
 * compared with the file before it is replaced. Each task catches KException from its work and
 * logs it.
 */
#include "NCAReqbarTaskHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KReqbar.h"
#include "KovoDbSQliteInfo.h"
#include "NCADirectiveTaskHandler.h"
#include "NCADirectives.h"
#include "NCAEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCANodeStatus.h"
#include "NCARestartManager.h"
#include "NCAStoreReadRequests.h"
#include "NCAStoreReader.h"
#include "NCASyncedFilesTaskHandler.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"
#include "OxlenAccessManager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace
{
const char* const ReqbarConnectionName = "reqbar";

/// The toolbar's own SQLite database of a single server, under the name the
/// task removes again when it is done.
class ReqbarDatabase
{
public:
    explicit ReqbarDatabase(const NCAConfig& config)
        : _catalogue(KovoDbSQliteInfo::get(config._installDir)),
          _db(_catalogue.connection(KovoDbSQliteInfo::REQBAR, QLatin1String(ReqbarConnectionName)))
    {
    }
    ~ReqbarDatabase() { _catalogue.close(_db); }
    QSqlDatabase& db() { return _db; }

private:
    // Declared ahead of _db, whose initialiser already uses it; the destructor needs it again to
    // close the connection.
    KovoDbSQliteInfo& _catalogue;
    QSqlDatabase _db;
};

/// The toolbar's database, when the agent reads it through the store reader
/// (NCAStoreReader::readsThrough: the file is the web server's user's, or
/// that user may write it), else empty.
QString throughTheReader(const NCAConfig& config, const QString& file)
{
    // An empty file name gives an empty result as well, so callers need only one test to choose
    // between the two routes.
    return !file.isEmpty() && NCAStoreReader::readsThrough(file, config._installDir,
                                                           NCAStoreReader::webServerOf(config._serverInfo))
               ? file
               : QString();
}

NCAStoreReader reader(const NCAConfig& config)
{
    return NCAStoreReader(config._installDir, NCAStoreReader::webServerOf(config._serverInfo));
}

/// The access tokens of the toolbar's database `file`, read by the store
/// reader; a KException when they could not be.
QList<OxlenAccessToken> tokensThroughTheReader(const NCAConfig& config, const QString& file)
{
    namespace R = NCAStoreReadRequests;
    const NCAStoreReader::Outcome outcome =
        reader(config).run({QLatin1String(R::ReqbarTokens), file}, NCAStoreReader::Form::Rows);
    // A failed read has to throw: an empty list returned here would look like "no tokens" and
    // replace the published file with an empty array.
    if (!outcome.done)
        throw KException(QStringLiteral("Cannot read the toolbar access tokens of %1: %2").arg(file, outcome.reason));
    QList<OxlenAccessToken> tokens;
    for (const QVariantList& row : outcome.rows) {
        // id, name, token, run_actions, inject, allowed_hosts, base_url, ttl
        static const QVariant::Type kinds[R::ReqbarTokenFields] = {
            QVariant::LongLong,  QVariant::ByteArray, QVariant::ByteArray, QVariant::LongLong,
            QVariant::LongLong,  QVariant::ByteArray, QVariant::ByteArray, QVariant::LongLong};
        // The size is tested first and the loop stops at the first mismatch, so kinds is not
        // indexed past its end: a row of nine fields never enters the loop. Types must match
        // exactly, and one bad row rejects the whole list, so no partial list is published.
        bool ofItsForm = row.size() == R::ReqbarTokenFields;
        for (int i = 0; ofItsForm && i < row.size(); ++i)
            ofItsForm = row.at(i).type() == kinds[i];
        if (!ofItsForm)
            throw KException(QStringLiteral("Cannot read the toolbar access tokens of %1: the store reader's answer "
                                            "is not of its form")
                                 .arg(file));
        OxlenAccessToken token;
        token._id = row.at(0).toLongLong();
        token._name = QString::fromUtf8(row.at(1).toByteArray());
        token._token = QString::fromUtf8(row.at(2).toByteArray());
        // Flags arrive as integers, and every non-zero value counts as set.
        token._runActions = row.at(3).toLongLong() != 0;
        token._inject = row.at(4).toLongLong() != 0;
        token._allowedHosts = QString::fromUtf8(row.at(5).toByteArray());
        token._baseUrl = QString::fromUtf8(row.at(6).toByteArray());
        token._ttl = row.at(7).toLongLong();
        tokens.append(token);
    }
    return tokens;
}

/// The token list in the form the toolbar's module reads.
QByteArray selectiveAccessText(const QList<OxlenAccessToken>& tokens)
{
    KJSONRoot root(KJSONElement::Array);
    KJSONElement array = root.toElement();
    for (const OxlenAccessToken& token : tokens)
        array.arrayAppend(token.toJson());
    return array.format(true).toLocal8Bit();
}

/// Whether the regular file at `path` has exactly `content`.
bool fileHolds(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // The cheap tests come first: a 118-byte file cannot hold a 120-byte text and is not opened. A
    // missing or unreadable file gives false, which leads the caller to write it.
    if (!QFileInfo(path).isFile() || file.size() != content.size() || !file.open(QIODevice::ReadOnly))
        return false;
    return file.readAll() == content;
}
} // namespace

void NCAReqbarTaskHandler::installAll()
{
    using Table = NCATaskDispatchTable;
    Table::add({nca::DisableReqbar, Table::call(doDisableReqbar)});
    Table::add({nca::CleanupUrlTrackingDb, Table::call(doCleanupUrlTrackingDb)});
    Table::add({nca::UpdateReqbarAllowedHostsDirective, Table::call(doUpdateReqbarAllowdHostsDirective)});
}

QString NCAReqbarTaskHandler::selectiveAccessFile(const NCATask& task)
{
    return QDir(task._config._confDir).filePath(QStringLiteral("oxlen_selective_access.json"));
}

void NCAReqbarTaskHandler::doDisableReqbar(NCATask& task, KDbConnectionPtr connection)
{
    try {
        NCADirectiveTaskHandler::updateSingleDirective(task, connection, QStringLiteral("oxlen.enable"),
                                                       QStringLiteral("0"), NCADirectives::DIRECTIVE_PHP_EXTENSION);
        // Follows the directive update, so if that throws, the node is not marked as needing a
        // restart for a change that was not stored.
        NCANodeStatus::updateRestartRequired(connection, task._config.getNodeInfo(), QString());
        NCARestartManager::get()->setState(2);
        KLOG(NCA_LOG, KDebug::KDBG1) << "Node status updated to STATUS_RESTART_REQUIRED";
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error occured while disabling Reqbar:" << e.what();
    }
}

void NCAReqbarTaskHandler::doCleanupUrlTrackingDb(NCATask& task, KDbConnectionPtr connection)
{
    try {
        const NCADirectives directive =
            NCADirectives::loadDirective(connection, QStringLiteral("oxlen.cleanup_keep_urls"),
                                         NCADirectives::DIRECTIVE_KOVO_EXTENSION, QString(), QString());
        bool isNumber = false;
        // Surrounding blanks are dropped, so " 100 " keeps 100 urls. An empty value, "abc" or "-5"
        // does not parse as an unsigned number and falls back to 0.
        unsigned keep = directive.diskValue.trimmed().toUInt(&isNumber, 10);
        if (!isNumber)
            keep = 0;
        KLOG(NCA_LOG, KDebug::KDBG1) << "Will cleanup url tracking db with" << keep << "urls to keep";
        const QString file = throughTheReader(task._config, KReqbar::instance()->databasePath());
        if (file.isEmpty()) {
            KReqbar::instance()->cleanupDb(keep);
        } else {
            const NCAStoreReader::Outcome outcome = reader(task._config).run(
                {QLatin1String(NCAStoreReadRequests::ReqbarCleanup), file, QString::number(keep)});
            // The store reader reports failure in its result; turning it into an exception leads
            // to the same log entry and failure event as a KException from the direct route.
            if (!outcome.done)
                throw KException(QStringLiteral("Cannot trim the toolbar database %1: %2").arg(file, outcome.reason));
        }
        NCAEvent event(NCAEventId::ToolbarDataCleared, &task._config, connection.Get());
        NCAEventDispatcher::get()->processEvent(event);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "KReqbar::cleanupDb" << e.what();
        NCAEvent event(NCAEventId::ToolbarDataClearFailed, &task._config, connection.Get());
        NCAEventDispatcher::get()->processEvent(event);
    }
}

void NCAReqbarTaskHandler::doUpdateReqbarAllowdHostsDirective(NCATask& task, KDbConnectionPtr connection)
{
    try {
        QList<OxlenAccessToken> tokens;
        // With SQLite the tokens live in the toolbar's own database file, so the task's connection
        // is of no use for them; otherwise they are loaded over that connection.
        if (connection->isSQlite()) {
            const QString file = throughTheReader(
                task._config, KovoDbSQliteInfo::get(task._config._installDir).dbFileName(KovoDbSQliteInfo::REQBAR));
            if (!file.isEmpty()) {
                tokens = tokensThroughTheReader(task._config, file);
            } else {
                ReqbarDatabase reqbar(task._config);
                tokens = OxlenAccessManager::load(reqbar.db(), NCA_LOG);
            }
        } else {
            tokens = OxlenAccessManager::load(connection->getDatabase(), NCA_LOG);
        }
        KLOG(NCA_LOG, KDebug::KDBG2) << "Access tokens:" << tokens.size();
        // Expiry is judged by the database's time and not by this node's clock, so nodes sharing a
        // database agree on which tokens have run out.
        const qint64 now = NCATask::getDatabaseTime(*connection.Get());
        QList<OxlenAccessToken> valid;
        for (const OxlenAccessToken& token : tokens) {
            // The limit is inclusive: with now at 1000, a token expiring at 1000 is kept and one
            // expiring at 999 is dropped.
            if (token.expiryTime() >= now)
                valid.append(token);
        }
        // Every PHP worker reads this file: it is replaced whole, never
        // rewritten in place, so no worker sees a cut list.
        // The scheduler queues this task every cycle: a list the file already
        // holds is not written again (each replacement syncs the disk).
        const QString path = selectiveAccessFile(task);
        // With no valid token left this is still the text of an empty array, so the last expired
        // token disappears from the file too.
        const QByteArray text = selectiveAccessText(valid);
        if (!fileHolds(path, text)) {
            // A failed replacement is logged and not thrown, so the broadcast below still goes out
            // and other nodes can refresh their files.
            const QString failure = NCASyncedFilesTaskHandler::replaceFileContent(path, text);
            if (!failure.isEmpty())
                KLOG(NCA_LOG, KDebug::KERROR) << "Failed to open file:" << path << "for write." << failure;
        }
        // The payload is empty because this handler does not read EXTRA_DATA: a node that receives
        // the task loads the tokens itself. It is sent even when the local file was already up to
        // date.
        if (task._nodeId == -1)
            task.broadcast(connection, nca::UpdateReqbarAllowedHostsDirective, nullptr, QByteArray(), false);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error occured while writing Oxlen access file." << e.what();
    }
}
