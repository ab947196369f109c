#ifndef KMGENERICEVENTSREPORTER_H
#define KMGENERICEVENTSREPORTER_H

#include "KMEventsReporter.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

class KMNetworkClient;
class KMProcessor;

/// The events reporter of code outside a PHP request (daemons, the issues
/// module): one event at a time through the monitor rules and aggregation, then
/// serialized and sent to the event daemon's events socket. The subclass runs
/// the rule chain `_eventProcessor` itself when it wants the rules consulted.
class KMGenericEventsReporter : public KMEventsReporter
{
public:
    explicit KMGenericEventsReporter(CallerContext callerContext);
    ~KMGenericEventsReporter() override;

    /// Loads the rules file, makes the client on the network path and builds
    /// both chains. Does nothing unless the reporter is usable. Exceptions
    /// pass to the caller; what was built before one stays.
    void init(const QByteArray& networkPath, const QByteArray& rulesFile);

    void initializeReporting() override;
    /// Sends the report when it holds an event and clears it. A failure is
    /// logged, never thrown; lastSendFailed() tells the caller.
    void finalizeReporting() override;
    /// The whole cycle for one event, without consulting the rules.
    void reportEvent(KMonitorDefines::EVENT_TYPES_t eventType, const QByteArray& details);

    /// Whether the last finalizeReporting failed to send, and why.
    bool lastSendFailed() const { return _lastSendFailed; }
    const QString& lastSendError() const { return _lastSendError; }

protected:
    KMNetworkClient* _networkClient;
    KMProcessor* _eventProcessor;
    KMProcessor* _eventsReportProcessor;

private:
    bool _lastSendFailed;
    QString _lastSendError;
};

#endif // KMGENERICEVENTSREPORTER_H
