#include "NCADirectiveHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCAConfig.h"
#include "NCAConfigurationExportEvent.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCAEventId.h"
#include "NCAExtensionsData.h"
#include "NCALog.h"
#include "NCAMessage.h"

#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QStringList>

namespace
{
const QString kLineBreak = QStringLiteral("\r\n");

QString statementFor(KDbConnectionPtr conn, NCADirectives& row)
{
    auto text = [&conn](const QString& value) { return sqlSafeString(conn, value); };
    switch (row.getType()) {
    case NCADirectives::DIRECTIVE_PHP_EXTENSION:
        return QStringLiteral(
                   "replace into NCA_PHP_EXTENSIONS_DIRECTIVES (NAME, MEMORY_VALUE, DISK_VALUE, EXTENSION, "
                   "INI_FILE, INI_FILE_HASH, MEMORY_ONLY, INI_SECTION, REQUIRES_RESTART, PHP_VERSION) VALUES "
                   "(%1, %2, %3, %4, %5, %6, %7, %8, %9, %10);")
            .arg(text(row.name), text(row.memoryValue), text(row.diskValue), text(row.extension), text(row.iniFile),
                 text(row.getIniFileHash()), QString::number(row.memoryOnly), text(row.iniSection),
                 QString::number(row.requiresRestart), text(row.phpVersion));
    case NCADirectives::DIRECTIVE_KOVO_EXTENSION:
        return QStringLiteral("replace into NCA_KOVO_EXTENSIONS_DIRECTIVES (NAME, MEMORY_VALUE, DISK_VALUE, EXTENSION, "
                              "INI_FILE, INI_FILE_HASH, MEMORY_ONLY, INI_SECTION, REQUIRES_RESTART) VALUES "
                              "(%1, %2, %3, %4, %5, %6, %7, %8, %9);")
            .arg(text(row.name), text(row.memoryValue), text(row.diskValue), text(row.extension), text(row.iniFile),
                 text(row.getIniFileHash()), QString::number(row.memoryOnly), text(row.iniSection),
                 QString::number(row.requiresRestart));
    case NCADirectives::DIRECTIVE_DAEMON:
        return QStringLiteral("replace into NCA_KOVO_DAEMONS_DIRECTIVES (NAME, MEMORY_VALUE, DISK_VALUE, DAEMON, "
                              "INI_FILE, INI_FILE_HASH,MEMORY_ONLY, INI_SECTION, REQUIRES_RESTART) VALUES "
                              "(%1, %2, %3, %4, %5, %6, %7, %8, %9);")
            .arg(text(row.name), text(row.memoryValue), text(row.diskValue), text(row.daemon), text(row.iniFile),
                 text(row.getIniFileHash()), QString::number(row.memoryOnly), text(row.iniSection),
                 QString::number(row.requiresRestart));
    default:
        return QStringLiteral("replace into NCA_KOVO_COMMON_DIRECTIVES (NAME, MEMORY_VALUE, DISK_VALUE, INI_FILE, "
                              "INI_FILE_HASH, MEMORY_ONLY, INI_SECTION, REQUIRES_RESTART) VALUES "
                              "(%1, %2, %3, %4, %5, %6, %7, %8);")
            .arg(text(row.name), text(row.memoryValue), text(row.diskValue), text(row.iniFile),
                 text(row.getIniFileHash()), QString::number(row.memoryOnly), text(row.iniSection),
                 QString::number(row.requiresRestart));
    }
}
} // namespace

NCADirectiveHandler::NCADirectiveHandler(KEventDispatcher* bus) : KEventHandler(bus)
{
    connectEvent(NCAEventId::DirectiveModified, this, &NCADirectiveHandler::onDirectiveModified);
    connectEvent(NCAEventId::DirectiveWrittenToDisk, this, &NCADirectiveHandler::onDirectiveSynched);
    connectEvent(NCAEventId::ConfigurationExport, this, &NCADirectiveHandler::onConfigurationExport);
}

NCADirectiveHandler::~NCADirectiveHandler()
{
    disconnectEvent(NCAEventId::DirectiveModified, this, &NCADirectiveHandler::onDirectiveModified);
    disconnectEvent(NCAEventId::DirectiveWrittenToDisk, this, &NCADirectiveHandler::onDirectiveSynched);
    disconnectEvent(NCAEventId::ConfigurationExport, this, &NCADirectiveHandler::onConfigurationExport);
}

void NCADirectiveHandler::handleDirective(NCADirectiveModifiedEvent& event)
{
    try {
        saveMessage(event, 1, event._name, NCAMessage::DirectiveChanged, directiveDetails(event));
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Failed to insert message into NCA_MESSAGES" << e.what();
    }
}

void NCADirectiveHandler::handleDirectiveSynched(NCADirectiveModifiedEvent& event)
{
    handleDirective(event);
}

void NCADirectiveHandler::onDirectiveModified(NCADirectiveModifiedEvent& event)
{
    try {
        handleDirective(event);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error in handleDirective():" << e.what();
    }
}

void NCADirectiveHandler::onDirectiveSynched(NCADirectiveModifiedEvent& event)
{
    try {
        handleDirectiveSynched(event);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error in handleDirectiveSynched():" << e.what();
    }
}

void NCADirectiveHandler::onConfigurationExport(NCAConfigurationExportEvent& event)
{
    KDbConnectionPtr conn = borrowed(event);
    QList<NCADirectives> rows = NCADirectives::loadAll(conn);

    QMap<QString, QStringList> phpByVersion;
    QStringList kovoExtensions;
    QStringList daemons;
    QStringList common;
    for (NCADirectives& row : rows) {
        // Passwords never leave the node: a masked value replayed elsewhere
        // would overwrite a working one.
        if (event._directivesBlacklist.contains(row.name) || NCADirectives::isSecret(row.name))
            continue;
        const QString statement = statementFor(conn, row);
        switch (row.getType()) {
        case NCADirectives::DIRECTIVE_PHP_EXTENSION:
            phpByVersion[row.phpVersion] << statement;
            break;
        case NCADirectives::DIRECTIVE_KOVO_EXTENSION:
            kovoExtensions << statement;
            break;
        case NCADirectives::DIRECTIVE_DAEMON:
            daemons << statement;
            break;
        default:
            common << statement;
            break;
        }
    }
    for (auto it = phpByVersion.constBegin(); it != phpByVersion.constEnd(); ++it)
        event._files.insert(QStringLiteral("php_directives_php_%1.sql").arg(it.key()),
                            it.value().join(kLineBreak).toLocal8Bit());
    event._files.insert(QStringLiteral("kovo_extensions_directives.sql"),
                        kovoExtensions.join(kLineBreak).toLocal8Bit());
    event._files.insert(QStringLiteral("kovo_daemons_directives.sql"), daemons.join(kLineBreak).toLocal8Bit());
    event._files.insert(QStringLiteral("kovo_common_directives.sql"), common.join(kLineBreak).toLocal8Bit());
}

bool NCADirectiveHandler::isRelatedToDaemon(const NCADirectiveModifiedEvent& event, const QString& daemon)
{
    NCADirectiveDetails details;
    if (NCAExtensionsData::get(QString()).getDirectiveDetails(event._name, details) && details.daemon == daemon)
        return true;
    return isGlobal(event._name);
}

bool NCADirectiveHandler::isGlobal(const QString& name)
{
    static const QSet<QString> globalDirectives{QStringLiteral("kovo.install_dir"), QStringLiteral("kovo.conf_dir"),
                                                QStringLiteral("kovo.pid_dir"),     QStringLiteral("kovo.temp_dir"),
                                                QStringLiteral("kovo.log_dir"),     QStringLiteral("kovo.data_dir"),
                                                QStringLiteral("kovo.httpd_uid"),   QStringLiteral("kovo.httpd_gid"),
                                                QStringLiteral("kovo.ini_scandir"), QStringLiteral("kovo.node_id")};
    return globalDirectives.contains(name);
}

QString NCADirectiveHandler::directiveDetails(const NCADirectiveModifiedEvent& event)
{
    KJSONRoot root(5);
    KJSONElement array = root.toElement();
    array.arrayAppend(event._name);
    array.arrayAppend(NCADirectives::shownValue(event._name, event._oldValue));
    array.arrayAppend(NCADirectives::shownValue(event._name, event._newValue));
    return array.format(true);
}

KDbConnectionPtr NCADirectiveHandler::borrowed(const NCAEvent& event)
{
    if (!event._connection || !event._config)
        throw KException(QStringLiteral("Event %1 carries no configuration or connection").arg(event._eventId));
    return KDbConnectionPtr(event._connection, false);
}

void NCADirectiveHandler::saveMessage(const NCAEvent& event, int context, const QString& key, int type,
                                      const QString& details)
{
    KDbConnectionPtr conn = borrowed(event);
    NCAMessage message;
    message._nodeId = event._config->_nodeId;
    message._context = context;
    message._key = key;
    message._severity = 0;
    message._details = details;
    message._type = type;
    message.save(conn);
}
