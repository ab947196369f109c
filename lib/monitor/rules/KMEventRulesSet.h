#ifndef KMEVENTRULESSET_H
#define KMEVENTRULESSET_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSet>

#include <memory>

class KMEventRules;
class KMEventsConfiguration;

/// The rules of every application of the rules file (application id -1 holds
/// the global rules), or the single rule list of an old XML-form file; and the
/// application whose rules are in use.
class KMEventRulesSet
{
public:
    typedef QMap<qint32, KMEventRules*> Map_t;

    KMEventRulesSet();
    virtual ~KMEventRulesSet();

    /// Loads the file content as JSON, or as the old XML form when it is not JSON.
    bool load(const QByteArray& content);

    /// Selects the rules of an application, or the global ones; returns the id selected.
    qint32 setActiveAppId(qint32 appId);
    /// The rules in use; throws KException when there are neither the
    /// selected nor global rules.
    KMEventRules& rules();
    bool isTracingEnabled() const;
    bool hasPersistRule() const;
    QSet<QByteArray> getSlowFunctions() const;
    QSet<QByteArray> getErrorFunctions() const;

    qint32 getSelectedSet() const { return _selectedSet; }
    const Map_t& getMap() const { return _map; }
    bool isOldXmlFormat() const { return _oldXmlRules != nullptr; }

private:
    KMEventRulesSet(const KMEventRulesSet&) = delete;
    KMEventRulesSet& operator=(const KMEventRulesSet&) = delete;

    QList<const KMEventRules*> everySet() const;
    QSet<QByteArray> watchedFunctions(QSet<QByteArray> KMEventsConfiguration::*watchList) const;

    qint32 _selectedSet;
    Map_t _map;
    std::unique_ptr<KMEventRules> _oldXmlRules;
};

#endif // KMEVENTRULESSET_H
