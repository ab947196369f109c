#ifndef KMTRACINGDBREPORTER_H
#define KMTRACINGDBREPORTER_H

#include <QtCore/QByteArray>

#include <memory>

class KMNetworkClient;
class KMProcessor;
class KMTracingData;

/// Announces a finished trace dump to the event daemon: the tracing record
/// travels in an otherwise empty events report with its tracing-update flag
/// set, through the serialize and send stages of the monitor chain. One per
/// PHP worker process, used from its request thread.
class KMTracingDbReporter
{
public:
    KMTracingDbReporter();
    ~KMTracingDbReporter();

    /// Sets up the client for the events transport (a Unix socket path or a
    /// "tcp://" URI) and the chain; does nothing once set up, whatever the
    /// transport given later.
    void init(const QByteArray& eventsSock);
    /// Sends one record; a failure of the chain is thrown (KException).
    void save(const KMTracingData& td);

    bool isInitialized() const { return _processor != nullptr; }

private:
    KMTracingDbReporter(const KMTracingDbReporter&) = delete;
    KMTracingDbReporter& operator=(const KMTracingDbReporter&) = delete;

    std::unique_ptr<KMNetworkClient> _networkClient;
    /// The serialize stage, which owns the send stage after it.
    std::unique_ptr<KMProcessor> _processor;
};

#endif // KMTRACINGDBREPORTER_H
