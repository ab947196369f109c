#ifndef KMEVENTRULES_H
#define KMEVENTRULES_H

#include "KMonitorDefines.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

class KJSONElement;
class KMEventRule;
class KMEventsConfiguration;
class KMEventsReport;

/// The rules of one application: one ordered list per event type, in file
/// order. Owns every rule loaded into it.
class KMEventRules
{
public:
    typedef QList<KMEventRule*> List_t;

    KMEventRules() = default;
    ~KMEventRules();

    /// Loads every rule of a "rules" array; a bad rule is logged and dropped.
    /// True when every rule loaded.
    bool loadFromJson(const KJSONElement& rules);
    /// Loads every `rule` of an old-form rules document; a bad rule is logged
    /// and dropped. Throws KException when the document does not parse.
    bool loadFromXml(const QByteArray& xml);

    /// Applies the rules of the current event's type to that event.
    bool execute(KMEventsReport* eventsReport) const;
    /// Derives which events to detect, and from which thresholds, from the enabled rules.
    void extractEventsConfiguration(KMEventsConfiguration& configuration) const;
    bool isTracingEnabled() const;

    const List_t& rulesOfType(KMonitorDefines::EVENT_TYPES_t type) const { return _eventRules[type]; }
    const List_t& allRules() const { return _allRules; }

private:
    KMEventRules(const KMEventRules&) = delete;
    KMEventRules& operator=(const KMEventRules&) = delete;

    void add(KMEventRule* rule);

    List_t _eventRules[KMonitorDefines::NUM_OF_EVENT_TYPES];
    List_t _allRules;
};

#endif // KMEVENTRULES_H
