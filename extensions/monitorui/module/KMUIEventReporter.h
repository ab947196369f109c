#ifndef KMUIEVENTREPORTER_H
#define KMUIEVENTREPORTER_H

#include "KDebug.h"
#include "KMGenericEventsReporter.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// Events the GUI raises itself: one event per call, run through the monitor
/// rules and sent to the event daemon's events socket when a rule matched.
class KMUIEventReporter : public KMGenericEventsReporter
{
public:
    static KMUIEventReporter* instance();
    static void free();

    /// Prepares the rules (conf dir's monitor_rules.json) and the client of
    /// the events socket named by the transport parameter. Exceptions pass.
    void init(const QString& transportParameter, KDebug::StreamId log);
    /// Reports one event. False when it matched a rule and could not be sent;
    /// error() then says why. An event no rule matches is dropped: true.
    bool report(qint32 eventType, const QByteArray& extraData, const QByteArray& relatedNodeId);
    /// The module keeps no aggregation history of its own.
    void deleteAllEvents() override {}

    const QString& error() const { return _error; }

private:
    KMUIEventReporter();

    QString _error;

    static KMUIEventReporter* _instance;
};

#endif // KMUIEVENTREPORTER_H
