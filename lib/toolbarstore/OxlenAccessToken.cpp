/*
 * Turns one access token into its JSON object, with both flags as booleans and the comma-separated
 * host text split into a list.
 */
#include "OxlenAccessToken.h"

#include "KJSONElement.h"

#include <QtCore/QStringList>

KJSONElement OxlenAccessToken::toJson() const
{
    KJSONElement object = KJSONElement::createObject(QString());
    object.append(QStringLiteral("name"), _name);
    object.append(QStringLiteral("token"), _token);
    object.append(KJSONElement(QStringLiteral("run_actions"), _runActions, _runActions ? 1 : 0));
    object.append(KJSONElement(QStringLiteral("inject"), _inject, _inject ? 1 : 0));
    QStringList hosts;
    // "a, b" gives the hosts "a" and "b"; an empty text gives an empty list.
    for (const QString& host : _allowedHosts.split(QLatin1Char(','), Qt::SkipEmptyParts))
        hosts << host.trimmed();
    object.append(QStringLiteral("allowed_hosts"), hosts);
    object.append(QStringLiteral("base_url"), _baseUrl);
    object.appendNumber(QStringLiteral("ttl"), double(_ttl));
    return object;
}
