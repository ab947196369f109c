#include "NCAInternalEventHandler.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KScanDir.h"
#include "NCAConfig.h"
#include "NCADbInitData.h"
#include "NCADirectives.h"
#include "NCADirectivesModifiedEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAInternalDirectiveChangeEvent.h"
#include "NCAJoinClusterEvent.h"
#include "NCALog.h"
#include "NCASchedulerThread.h"

#include <QtCore/QDir>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtSql/QSqlQuery>

namespace
{
const char* const RestartStrategy = "kovo_server_daemon.restart_strategy";
const char* const RestartStrategyValue = "kovo_server_daemon.restart_strategy_value";
const char* const ErrorReportingLevel = "kovo_server_daemon.webserver.error_reporting_level";

bool isIntegerDirective(const QString& name)
{
    return name == QLatin1String(RestartStrategy) || name == QLatin1String(RestartStrategyValue);
}
} // namespace

NCAInternalEventHandler::NCAInternalEventHandler(NCAEventDispatcher* dispatcher, NCA* daemon)
    : KEventHandler(dispatcher),
      _daemon(daemon), _supported{QLatin1String(RestartStrategy), QLatin1String(RestartStrategyValue),
                                  QLatin1String(ErrorReportingLevel)}
{
    connectEvent(NCAEventId::InternalDirectiveChanged, this, &NCAInternalEventHandler::onChangeDirective);
    connectEvent(NCAEventId::ClusterJoinStarts, this, &NCAInternalEventHandler::onJoinClusterStart);
}

NCAInternalEventHandler::~NCAInternalEventHandler()
{
    disconnectEvent(NCAEventId::InternalDirectiveChanged, this, &NCAInternalEventHandler::onChangeDirective);
    disconnectEvent(NCAEventId::ClusterJoinStarts, this, &NCAInternalEventHandler::onJoinClusterStart);
}

bool NCAInternalEventHandler::isSupportedDirective(const QString& name) const
{
    return _supported.contains(name);
}

void NCAInternalEventHandler::onChangeDirective(NCAInternalDirectiveChangeEvent& event)
{
    const QString& name = event._name;
    const QString& value = event._value;
    if (!isSupportedDirective(name)) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Requested to modify directive:" << name << "which is not supported";
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Updating directive" << name << ", setting its value to" << value;

    // The value comes from the GUI's task row: check it before it reaches the
    // ini file or the blueprint, so that a bad value is refused everywhere
    // rather than stored on disk and kept out of memory only.
    bool isInteger = true;
    const int integer = value.toInt(&isInteger, 10);
    if ((isIntegerDirective(name) && !isInteger) || value.contains(QLatin1Char('\n')) ||
        value.contains(QLatin1Char('\r')) || value.contains(QChar(0))) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Invalid value provided for" << name << value;
        return;
    }

    const QString iniFile = QStringLiteral("%1%2nca.ini").arg(event._config->_confDir, QDir::separator());
    KScanDir scanDir(NCA_LOG);
    scanDir.addFile(iniFile);
    scanDir.scan();
    scanDir.setStringValue(name, value);
    scanDir.flush();

    try {
        const KDbConnectionPtr connection(event._connection, false);
        NCADirectives directive =
            NCADirectives::loadDirective(connection, name, NCADirectives::DIRECTIVE_DAEMON, QString(), QString());
        if (directive.name.isEmpty()) {
            KLOG(NCA_LOG, KDebug::KWARNING)
                << "Could not locate directive" << name << "in the database and in the JSON file";
            return;
        }
        directive.diskValue = value;
        directive.update(connection);

        NCAConfig* running = NCAConfig::s_running;
        QMap<QString, QPair<QString, QString>> changes;
        if (running) {
            if (isIntegerDirective(name)) {
                int& target =
                    name == QLatin1String(RestartStrategy) ? running->_restartStrategy : running->_restartStrategyValue;
                changes.insert(name, qMakePair(QString::number(target), value));
                target = integer;
                KLOG(NCA_LOG, KDebug::KDBG1) << name << "memory value is now set to" << value;
            } else {
                changes.insert(name, qMakePair(running->_webServerErrorReportingLevel, value));
                running->_webServerErrorReportingLevel = value;
                KLOG(NCA_LOG, KDebug::KDBG1) << name << "memory value is now set to" << value;
                // The scheduler's checks work on a copy of the configuration:
                // re-initialise it so that they see the new level.
                NCASchedulerThread::shutdown(false);
                NCASchedulerThread::startup(*running);
            }
        }
        if (!changes.isEmpty()) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Sending Audit Event for NCA related events";
            NCADirectivesModifiedEvent modified(NCAEventId::DirectivesModified, event._config, event._connection);
            modified._changes = changes;
            NCAEventDispatcher::get()->processEvent(modified);
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "failed to save directive into the database:" << name << "." << e.what();
    }
}

void NCAInternalEventHandler::onJoinClusterStart(NCAJoinClusterEvent& event)
{
    const KDbConnectionPtr cluster(event._connection, false);
    if (NCADirectives::isDbHasDirectives(cluster))
        return;
    if (!NCAConfig::s_running)
        throw KException("NCAInternalEventHandler: no configuration loaded");
    NCADbInitData settings(*NCAConfig::s_running);
    KDb local(&settings);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Copying the content of NCA_AUDIT_PROPERTIES from SQLite->MySQL";
    try {
        QList<QPair<QString, QString>> properties;
        {
            KDbConnectionPtr source = local.getTemporaryConnection();
            if (!source)
                throw KException("Unable to open the node's own database");
            KSafeSqlQuery select(source->getDatabase(), true);
            // The table of this schema has no ID column: read the pair by name.
            select.prepare(QStringLiteral("select PROPERTY_NAME, PROPERTY_VALUE from NCA_AUDIT_PROPERTIES"));
            if (select.execWithRetries(NCA_LOG, 10)) {
                while (select.next())
                    properties.append(qMakePair(select.value(0).toString(), select.value(1).toString()));
            }
        }
        KSafeSqlQuery replace(cluster->getDatabase(), true);
        replace.prepare(QStringLiteral("REPLACE INTO NCA_AUDIT_PROPERTIES (PROPERTY_NAME, PROPERTY_VALUE) "
                                       "VALUES (:PROPERTY_NAME, :PROPERTY_VALUE)"));
        for (const QPair<QString, QString>& property : properties) {
            replace.bindValue(QStringLiteral(":PROPERTY_NAME"), property.first);
            replace.bindValue(QStringLiteral(":PROPERTY_VALUE"), property.second);
            replace.execWithRetries(NCA_LOG, 10);
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR)
            << "Error occured while copying the content of NCA_AUDIT_PROPERTIES from SQLite->MySQL:" << e.what();
    }
}
