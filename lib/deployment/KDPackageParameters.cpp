#include "KDPackageParameters.h"

#include "KException.h"

#include <QtCore/QStringList>

const QString KDPackageParameters::SEPARATOR = QStringLiteral(";#*");

void KDPackageParameters::addParam(const QString& name, const QString& value)
{
    _params.insert(name, value);
}

QString KDPackageParameters::getValue(const QString& name) const
{
    return _params.value(name);
}

bool KDPackageParameters::hasValue(const QString& name) const
{
    return _params.contains(name);
}

QString KDPackageParameters::serialize() const
{
    QStringList pieces;
    for (auto it = _params.constBegin(); it != _params.constEnd(); ++it) {
        if (it.key().isEmpty())
            throw KException(QStringLiteral("Cannot store a deployment parameter without a name"));
        if (it.key().contains(SEPARATOR))
            throw KException(
                QStringLiteral("Cannot store the deployment parameter '%1': its name holds \"%2\"").arg(it.key(), SEPARATOR));
        if (it.value().contains(SEPARATOR))
            throw KException(QStringLiteral("Cannot store the value of the deployment parameter '%1': it holds \"%2\"")
                                 .arg(it.key(), SEPARATOR));
        pieces << it.key() << it.value();
    }
    return pieces.join(SEPARATOR);
}

KDPackageParameters KDPackageParameters::fromSerialized(const QString& text)
{
    KDPackageParameters params;
    if (text.isEmpty())
        return params;
    const QStringList pieces = text.split(SEPARATOR, Qt::KeepEmptyParts);
    for (int i = 0; i + 1 < pieces.size(); i += 2) {
        if (!pieces.at(i).isEmpty())
            params.addParam(pieces.at(i), pieces.at(i + 1));
    }
    return params;
}

QString KDPackageParameters::toString() const
{
    QStringList entries;
    for (auto it = _params.constBegin(); it != _params.constEnd(); ++it) {
        const bool secret = it.key().toLower().contains(QLatin1String("password"));
        entries << QStringLiteral("%1='%2'").arg(it.key(), secret ? QString(it.value().size(), QLatin1Char('*'))
                                                                  : it.value());
    }
    return entries.join(QStringLiteral(", "));
}
