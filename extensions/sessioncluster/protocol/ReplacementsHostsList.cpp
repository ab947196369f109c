#include "ReplacementsHostsList.h"

#include <QtCore/QStringList>

bool ReplacementsHostsList::insert(HostIp_t ip, const HostReplacementToken& token)
{
    if (token.toString() == _removedReplacements.value(ip).toString())
        return false;
    _replacementsHosts.insert(ip, token);
    return true;
}

void ReplacementsHostsList::remove(HostIp_t ip)
{
    const HostReplacementToken taken = _replacementsHosts.take(ip);
    _removedReplacements.insert(ip, taken);
}

QString ReplacementsHostsList::toString() const
{
    QStringList items;
    for (auto it = _replacementsHosts.constBegin(); it != _replacementsHosts.constEnd(); ++it)
        items.append(QStringLiteral("%1:%2").arg(it.key()).arg(it.value().toString()));
    return items.join(QLatin1Char(','));
}

ReplacementsHostsList ReplacementsHostsList::fromString(const QString& text)
{
    ReplacementsHostsList list;
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& item : items) {
        const QStringList pieces = item.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (pieces.size() < 2)
            continue;
        const HostIp_t ip = HostIp_t(pieces.at(0).toLongLong());
        list.insert(ip, HostReplacementToken::fromString(pieces.at(1)));
    }
    return list;
}
