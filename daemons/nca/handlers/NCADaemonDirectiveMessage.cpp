#include "NCADaemonDirectiveMessage.h"

#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCAConfig.h"
#include "NCADirectiveDetails.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCAExtensionsData.h"
#include "NCAMessage.h"
#include "NCAPHPExtensionsData.h"

#include <QtCore/QSet>

bool NCADaemonDirectiveMessage::isRelatedToDaemon(const QString& directive, const QString& daemon)
{
    static const QSet<QString> global{QStringLiteral("kovo.install_dir"), QStringLiteral("kovo.conf_dir"),
                                      QStringLiteral("kovo.pid_dir"),     QStringLiteral("kovo.temp_dir"),
                                      QStringLiteral("kovo.log_dir"),     QStringLiteral("kovo.data_dir"),
                                      QStringLiteral("kovo.httpd_uid"),   QStringLiteral("kovo.httpd_gid"),
                                      QStringLiteral("kovo.ini_scandir"), QStringLiteral("kovo.node_id")};
    NCADirectiveDetails details;
    if (NCAExtensionsData::get(QString()).getDirectiveDetails(directive, details) && details.daemon == daemon)
        return true;
    return global.contains(directive);
}

void NCADaemonDirectiveMessage::saveRestartMessage(const NCADirectiveModifiedEvent& event, const QString& daemon)
{
    KJSONRoot root(5);
    KJSONElement details = root.toElement();
    details.arrayAppend(event._name).arrayAppend(event._oldValue).arrayAppend(event._newValue);
    NCAMessage message;
    message._nodeId = event._config->_nodeId;
    message._context = 2;
    message._key = daemon;
    message._severity = 0;
    message._details = details.format(true);
    message._type = NCAMessage::DirectiveChanged;
    message.save(KDbConnectionPtr(event._connection, false));
}
