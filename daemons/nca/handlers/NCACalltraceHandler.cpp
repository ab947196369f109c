#include "NCACalltraceHandler.h"

#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KException.h"
#include "KService.h"
#include "KSafeSqlQuery.h"
#include "KovoDbSQliteInfo.h"
#include "NCACalltraceEvent.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCAStoreReadRequests.h"
#include "NCAStoreReader.h"
#include "NCATransactionRetry.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

namespace
{
const int kAttempts = 5;

KDbConnectionPtr privateConnection(const NCACalltraceEvent& event, KovoDbSQliteInfo::DAEMON_TYPE owner,
                                   const QString& name)
{
    if (!event._connection->isSQlite())
        return event._connection;
    QSqlDatabase db = KovoDbSQliteInfo::get(event._config._installDir).connection(owner, name);
    return KDbConnectionPtr(new KDbConnection(db), true);
}

void run(KDbConnectionPtr connection, const QString& statement, const QString& name, const QVariant& value,
         const QString& name2 = QString(), const QVariant& value2 = QVariant())
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    if (!query.prepare(statement))
        throw KException(QStringLiteral("Failed to prepare query: %1").arg(statement));
    query.bindValue(name, value);
    if (!name2.isEmpty())
        query.bindValue(name2, value2);
    query.execWithRetries(NCA_LOG, 10);
}

/// The database file of a single server when the agent changes it through
/// the store reader (NCAStoreReader::readsThrough: its content another
/// user's), else empty.
QString throughTheReader(const NCACalltraceEvent& event, KovoDbSQliteInfo::DAEMON_TYPE owner)
{
    if (!event._connection->isSQlite())
        return QString();
    const QString file = KovoDbSQliteInfo::get(event._config._installDir).dbFileName(owner);
    return NCAStoreReader::readsThrough(file, event._config._installDir,
                                        NCAStoreReader::webServerOf(event._config._serverInfo))
               ? file
               : QString();
}

/// Changes the traces' rows there through the store reader, which does it as
/// that user, under its time limit, in at most kAttempts attempts a second
/// apart while the database stays locked; any other failure would come
/// again at once, and fails the handler at the first attempt, as a failed
/// statement does. Once the daemon is asked to stop no attempt follows: each
/// may wait for the lock for most of the reader's limit.
void changeThroughTheReader(const NCACalltraceEvent& event, const QString& file, const QStringList& request)
{
    const NCAStoreReader reader(event._config._installDir, NCAStoreReader::webServerOf(event._config._serverInfo));
    const auto stopAsked = [] { return KService::msSinceStopSignal() >= 0; };
    for (int attempt = 1;; ++attempt) {
        const NCAStoreReader::Outcome outcome = reader.run(request);
        if (outcome.done)
            return;
        if (outcome.busy && attempt < kAttempts && !stopAsked()) {
            KDbMysqlWait::pauseBeforeRetry(1000);
            if (!stopAsked())
                continue;
        }
        throw KException(QStringLiteral("The code traces in %1 could not be changed through the store reader: %2")
                             .arg(file, outcome.reason));
    }
}

/// A trace id names one file beside the dump base; anything that could lead
/// elsewhere is not a trace of ours.
bool isPlainTraceId(const QString& id)
{
    return !id.isEmpty() && !id.contains(QLatin1Char('/')) && !id.contains(QLatin1Char('\\')) &&
           id != QLatin1String("..") && !id.contains(QChar(0));
}
} // namespace

NCACalltraceHandler::NCACalltraceHandler(NCAEventDispatcher* dispatcher) : KEventHandler(dispatcher)
{
    connectEvent(NCAEventId::DeleteCodeTraceDumps, this, &NCACalltraceHandler::onDeleteCalltrace);
}

NCACalltraceHandler::~NCACalltraceHandler() = default;

KDbConnectionPtr NCACalltraceHandler::getCalltraceDbConn(const NCACalltraceEvent& event) const
{
    return privateConnection(event, KovoDbSQliteInfo::CODE_TRACING, QStringLiteral("nca_ct_sqlite"));
}

KDbConnectionPtr NCACalltraceHandler::getMonitorDbConn(const NCACalltraceEvent& event) const
{
    return privateConnection(event, KovoDbSQliteInfo::EVENTD, QStringLiteral("nca_mon_sqlite"));
}

void NCACalltraceHandler::onDeleteCalltrace(NCACalltraceEvent& event)
{
    const NCADirectives directive = NCADirectives::loadDirective(
        event._connection, QStringLiteral("kovo_calltrace.dump_file"), NCADirectives::DIRECTIVE_KOVO_EXTENSION,
        QString(), QString());
    if (directive.name.isEmpty())
        throw KException("Could not load directive kovo_calltrace.dump_file from the database");
    const QString dumpBase =
        QDir::toNativeSeparators(QStringLiteral("%1/%2").arg(event._config._dataDir, directive.diskValue));

    namespace R = NCAStoreReadRequests;
    const QString traceStore = throughTheReader(event, KovoDbSQliteInfo::CODE_TRACING);
    if (!traceStore.isEmpty()) {
        if (!event._traces.isEmpty())
            changeThroughTheReader(event, traceStore,
                                   QStringList{QLatin1String(R::DeleteTraceRows), traceStore} + event._traces);
    } else {
        KDbConnectionPtr tracing = getCalltraceDbConn(event);
        NCATransactionRetry::run(tracing, kAttempts, [&] {
            for (const QString& id : event._traces)
                run(tracing, QLatin1String(R::DeleteTraceRowSql), QStringLiteral(":trace_id"), id);
        });
    }
    const QString monitorStore = throughTheReader(event, KovoDbSQliteInfo::EVENTD);
    if (!monitorStore.isEmpty()) {
        if (!event._traces.isEmpty())
            changeThroughTheReader(event, monitorStore,
                                   QStringList{QLatin1String(R::ForgetTraceEvents), monitorStore, dumpBase} +
                                       event._traces);
    } else {
        KDbConnectionPtr monitor = getMonitorDbConn(event);
        NCATransactionRetry::run(monitor, kAttempts, [&] {
            for (const QString& id : event._traces) {
                run(monitor, QLatin1String(R::ForgetTraceDumpSql), QStringLiteral(":new_value"),
                    QVariant(QVariant::String), QStringLiteral(":tracer_dump_file"),
                    QDir::toNativeSeparators(QStringLiteral("%1/%2").arg(dumpBase, id)));
                run(monitor, QLatin1String(R::ForgetTraceEventSql), QStringLiteral(":tracer_event_num"), id);
            }
        });
    }
    // Every node keeps its own dump files while a cluster shares the rows: a
    // trace whose row another node (or an earlier, failed run) has deleted
    // still loses its files here.
    for (const QString& id : event._traces) {
        if (!isPlainTraceId(id))
            continue;
        for (const QString& form : {QStringLiteral("%1.%2"), QStringLiteral("%1.%2.amf"), QStringLiteral("%1.%2.db")}) {
            const QString file = QDir::toNativeSeparators(form.arg(dumpBase, id));
            if (QFile::exists(file))
                QFile::remove(file);
        }
    }
}
