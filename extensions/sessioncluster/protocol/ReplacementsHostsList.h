#ifndef REPLACEMENTSHOSTSLIST_H
#define REPLACEMENTSHOSTSLIST_H

#include "HostReplacementToken.h"

#include <QtCore/QHash>
#include <QtCore/QList>

/// The replacements the session daemons agreed on, by failed host, as the
/// daemon reports them: "ip:token,ip:token". Remembers the token last removed
/// for a host, so that a withdrawn agreement is not brought back by the same
/// text.
class ReplacementsHostsList
{
public:
    typedef QHash<HostIp_t, HostReplacementToken>::iterator iterator;
    typedef QHash<HostIp_t, HostReplacementToken>::const_iterator const_iterator;

    bool isEmpty() const { return _replacementsHosts.isEmpty(); }
    int size() const { return _replacementsHosts.size(); }
    QList<HostIp_t> keys() const { return _replacementsHosts.keys(); }
    bool contains(HostIp_t ip) const { return _replacementsHosts.contains(ip); }
    /// A default token for a host that is not there.
    HostReplacementToken value(HostIp_t ip) const { return _replacementsHosts.value(ip); }
    iterator begin() { return _replacementsHosts.begin(); }
    iterator end() { return _replacementsHosts.end(); }
    const_iterator constBegin() const { return _replacementsHosts.constBegin(); }
    const_iterator constEnd() const { return _replacementsHosts.constEnd(); }
    iterator erase(iterator it) { return _replacementsHosts.erase(it); }

    /// Stores the token for the host unless its text equals the token last
    /// removed for that host (a default token when none was); returns whether
    /// it was stored.
    bool insert(HostIp_t ip, const HostReplacementToken& token);
    /// Removes the host's token and remembers it as the host's removed token.
    void remove(HostIp_t ip);

    QString toString() const;
    /// Malformed numbers read as 0, empty items and items without a colon
    /// are skipped, malformed tokens are refused by insert.
    static ReplacementsHostsList fromString(const QString& text);

private:
    QHash<HostIp_t, HostReplacementToken> _replacementsHosts;
    QHash<HostIp_t, HostReplacementToken> _removedReplacements;
};

#endif // REPLACEMENTSHOSTSLIST_H
