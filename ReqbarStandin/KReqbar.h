#ifndef KREQBAR_H
#define KREQBAR_H

#include "KReqbarRequest.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <sys/time.h>

/// The toolbar data store of the process (the part the engine extensions
/// call). Collection has two switches: event collection and collection as a
/// whole; the store collects while collection is on.
class KReqbar
{
public:
    /// The process's store, created on first use.
    static KReqbar* instance();
    /// Destroys the store (module shutdown).
    static void release();

    bool isEventCollectionEnabled() const { return _eventCollectionEnabled; }
    bool isCollectionEnabled() const { return _isCollectionEnabled; }
    bool isCollecting() const { return _isCollectionEnabled; }

    /// Switches collection; when `updateEventCollection` is set the event
    /// collection switch follows it.
    void setCollectionEnabled(bool enabled, bool updateEventCollection);

    /// The aggregation key of one event of the current request.
    void addEventAggKey(const QByteArray& aggKey);
    /// Time spent in the request by kind: database, (unused), sending output, (unused).
    void addProcessingBreakdownData(const timeval& dbTime, const timeval& reserved1, const timeval& outputTime,
                                    const timeval& reserved2);

    KReqbarRequest* currentRequest() { return &_request; }

    /// What the store took for the last request (the stand-in keeps it for
    /// tests until the next request's breakdown; the real store persists it at
    /// request end).
    const QList<QByteArray>& eventAggKeys() const { return _eventAggKeys; }
    struct Breakdown {
        timeval db;
        timeval reserved1;
        timeval output;
        timeval reserved2;
    };
    const QList<Breakdown>& processingBreakdown() const { return _breakdown; }
    /// Forgets the request's data (request end).
    void clearRequest();

    /// Trims the URL-tracking data to the given number of URLs. Throws
    /// KException when the store cannot be trimmed.
    void cleanupDb(unsigned keepUrls);
    /// The stand-in keeps the numbers it was asked to keep, and fails every
    /// clean-up with this text while it is not empty (for tests).
    const QList<unsigned>& cleanups() const { return _cleanups; }
    void setCleanupFailure(const QString& text) { _cleanupFailure = text; }

private:
    KReqbar() = default;
    KReqbar(const KReqbar&) = delete;
    KReqbar& operator=(const KReqbar&) = delete;

    bool _eventCollectionEnabled = false;
    bool _isCollectionEnabled = false;
    KReqbarRequest _request;
    QList<QByteArray> _eventAggKeys;
    QList<Breakdown> _breakdown;
    QList<unsigned> _cleanups;
    QString _cleanupFailure;

    static KReqbar* s_instance;
};

/// The collection switch as plain functions: 1 on, 0 off.
extern "C" int KovoIsReqbarCollectionEnabled();
extern "C" void KovoEnableReqbarCollection(int enable);

#endif // KREQBAR_H
