#ifndef HOSTREPLACEMENTTOKEN_H
#define HOSTREPLACEMENTTOKEN_H

#include <QtCore/QDateTime>
#include <QtCore/QString>

/// An IPv4 address as a number in host order (as QHostAddress takes it).
typedef quint32 HostIp_t;

/// One agreement of the session daemons on a failed host: which hosts stand
/// in for it, from when and until when. Text form "primary;secondary;start;
/// expiration", all unsigned decimal, times in seconds since 1970 (UTC), a
/// null time written as 4294967295.
class HostReplacementToken
{
public:
    HostReplacementToken() = default;
    HostReplacementToken(HostIp_t primary, const QDateTime& start, const QDateTime& expiration);
    HostReplacementToken(HostIp_t primary, HostIp_t secondary, const QDateTime& start, const QDateTime& expiration);

    void setPrimaryReplacement(HostIp_t ip) { _primaryReplacementIp = ip; }
    void setSecondaryReplacement(HostIp_t ip) { _secondaryReplacementIp = ip; }
    void setStartTime(const QDateTime& time) { _startTime = time; }
    void setExpiration(const QDateTime& time) { _expirationTime = time; }
    HostIp_t getPrimaryReplacementIp() const { return _primaryReplacementIp; }
    HostIp_t getSecondaryReplacementIp() const { return _secondaryReplacementIp; }
    const QDateTime& getStartTime() const { return _startTime; }
    const QDateTime& getExpirationTime() const { return _expirationTime; }

    /// Whether this replacement began after the other's.
    bool isLaterThan(const HostReplacementToken& other) const;
    /// Whether the expiration time has passed.
    bool expired() const;
    /// Whether both times are set.
    bool isValid() const;

    QString toString() const;
    /// A default token for a text of other than four parts; malformed
    /// numbers read as 0.
    static HostReplacementToken fromString(const QString& text);

private:
    HostIp_t _primaryReplacementIp = 0;
    HostIp_t _secondaryReplacementIp = 0;
    QDateTime _startTime;
    QDateTime _expirationTime;
};

#endif // HOSTREPLACEMENTTOKEN_H
