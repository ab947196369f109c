#include "HostReplacementToken.h"

#include <QtCore/QStringList>

namespace {

quint32 timeText(const QDateTime& time)
{
    return time.isValid() ? quint32(time.toSecsSinceEpoch()) : 0xFFFFFFFFU;
}

QDateTime timeFromText(const QString& text)
{
    // Read as 64 bits and cut to 32, as the daemon writes them.
    return QDateTime::fromSecsSinceEpoch(qint64(quint32(text.toLongLong())), Qt::UTC);
}

} // namespace

HostReplacementToken::HostReplacementToken(HostIp_t primary, const QDateTime& start, const QDateTime& expiration)
    : _primaryReplacementIp(primary), _startTime(start), _expirationTime(expiration)
{
}

HostReplacementToken::HostReplacementToken(HostIp_t primary, HostIp_t secondary, const QDateTime& start,
                                           const QDateTime& expiration)
    : _primaryReplacementIp(primary), _secondaryReplacementIp(secondary), _startTime(start),
      _expirationTime(expiration)
{
}

bool HostReplacementToken::isLaterThan(const HostReplacementToken& other) const
{
    return _startTime > other._startTime;
}

bool HostReplacementToken::expired() const
{
    return _expirationTime.isValid() && _expirationTime < QDateTime::currentDateTimeUtc();
}

bool HostReplacementToken::isValid() const
{
    return _startTime.isValid() && _expirationTime.isValid();
}

QString HostReplacementToken::toString() const
{
    return QStringLiteral("%1;%2;%3;%4")
        .arg(_primaryReplacementIp)
        .arg(_secondaryReplacementIp)
        .arg(timeText(_startTime))
        .arg(timeText(_expirationTime));
}

HostReplacementToken HostReplacementToken::fromString(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(';'), Qt::KeepEmptyParts);
    if (parts.size() != 4)
        return HostReplacementToken();
    return HostReplacementToken(parts.at(0).toUInt(), parts.at(1).toUInt(), timeFromText(parts.at(2)),
                                timeFromText(parts.at(3)));
}
