#include "NCAExtensionsHandler.h"

#include "KDbConnection.h"
#include "NCAConfigurationExportEvent.h"
#include "NCADirectiveHandler.h"
#include "NCADirectives.h"
#include "NCAEventId.h"
#include "NCAExtension.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

NCAExtensionsHandler::NCAExtensionsHandler(KEventDispatcher* bus) : KEventHandler(bus)
{
    connectEvent(NCAEventId::ConfigurationExport, this, &NCAExtensionsHandler::onConfigurationExport);
}

NCAExtensionsHandler::~NCAExtensionsHandler()
{
    disconnectEvent(NCAEventId::ConfigurationExport, this, &NCAExtensionsHandler::onConfigurationExport);
}

void NCAExtensionsHandler::onConfigurationExport(NCAConfigurationExportEvent& event)
{
    KDbConnectionPtr conn = NCADirectiveHandler::borrowed(event);
    const QList<NCAExtension> rows = NCAExtension::loadAll(conn, QString());
    QMap<QString, QStringList> phpByVersion;
    QMap<QString, QStringList> kovoByVersion;
    for (const NCAExtension& row : rows) {
        const bool kovo =
            row.type == NCAExtension::EXTENSION_KOVO || row.type == NCAExtension::EXTENSION_KOVO_COMPONENT;
        const QString iniFile =
            row.iniFile.trimmed().isEmpty() ? QStringLiteral("''") : sqlSafeString(conn, row.iniFile);
        const QString statement =
            QStringLiteral("replace into %1 (NAME, EXT_VERSION, IS_INSTALLED, IS_LOADED, "
                           "INI_FILE, PHP_VERSION)  VALUES (%2, %3, %4, %5, %6, %7);")
                .arg(kovo ? QStringLiteral("NCA_KOVO_EXTENSIONS") : QStringLiteral("NCA_PHP_EXTENSIONS"),
                     sqlSafeString(conn, row.name), sqlSafeString(conn, row.version), QString::number(row.installed),
                     QString::number(row.loaded), iniFile, sqlSafeString(conn, row.phpVersion));
        (kovo ? kovoByVersion : phpByVersion)[row.phpVersion] << statement;
    }
    const QString lineBreak = QStringLiteral("\r\n");
    for (auto it = phpByVersion.constBegin(); it != phpByVersion.constEnd(); ++it)
        event._files.insert(QStringLiteral("php_extensions_php_%1.sql").arg(it.key()),
                            it.value().join(lineBreak).toLocal8Bit());
    for (auto it = kovoByVersion.constBegin(); it != kovoByVersion.constEnd(); ++it)
        event._files.insert(QStringLiteral("kovo_extensions_php_%1.sql").arg(it.key()),
                            it.value().join(lineBreak).toLocal8Bit());
}
