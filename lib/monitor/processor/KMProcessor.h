#ifndef KMPROCESSOR_H
#define KMPROCESSOR_H

class KMEventProcessorContext;
class KMProcessorContext;
class KMProcessorReloadConfigurationContext;

/// One stage of a processing chain. Stages own their successor, so a chain is
/// built from the tail to the head and destroying the head destroys it all.
/// A stage does its work for the context's processing type and hands the
/// context on, or ends the chain; no stage catches exceptions.
class KMProcessor
{
public:
    explicit KMProcessor(KMProcessor* next);
    virtual ~KMProcessor();

    /// Hands the context to the successor.
    virtual void process(KMProcessorContext* context);
    virtual void startup(KMProcessorContext* context);
    virtual void shutdown(KMProcessorContext* context);
    virtual void reloadConfiguration(KMProcessorReloadConfigurationContext* context);
    // The defaults hand the context to the successor's process, which
    // dispatches again by processing type.
    virtual void processFinalize(KMEventProcessorContext* context);
    virtual void processEventsReport(KMEventProcessorContext* context);
    virtual void processFlush(KMEventProcessorContext* context);
    virtual void processClearCaching(KMEventProcessorContext* context);
    virtual void processUpdateIssue(KMEventProcessorContext* context);
    virtual void processUpdateIssues(KMEventProcessorContext* context);
    virtual void processDeleteIssue(KMEventProcessorContext* context);
    virtual void processDeleteIssues(KMEventProcessorContext* context);
    virtual void processDeleteIssueFromCache(KMEventProcessorContext* context);

    KMProcessor* next() const { return _next; }

protected:
    /// The dispatch of every concrete stage's process: logs "<stage>::process()"
    /// at DBG2, then calls the stage's operation for the processing type, or
    /// hands an unknown type (and any context that is not an event context)
    /// to the successor unchanged.
    void dispatch(KMProcessorContext* context, const char* stageName);
    /// Hands the context to the successor's process, when there is one.
    void passOn(KMProcessorContext* context);

    KMProcessor* _next;

private:
    KMProcessor(const KMProcessor&) = delete;
    KMProcessor& operator=(const KMProcessor&) = delete;
};

#endif // KMPROCESSOR_H
