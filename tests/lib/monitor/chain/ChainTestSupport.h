#ifndef CHAINTESTSUPPORT_H
#define CHAINTESTSUPPORT_H

#include "KException.h"
#include "KMEventProcessorContext.h"
#include "KMEventsReport.h"
#include "KMIEventDataExtractor.h"
#include "KMProcessor.h"
#include "KMProcessorReloadConfigurationContext.h"

#include <QtCore/QStringList>

#include <functional>

/// Reads one of the context's flags the way the extension does: a flag that
/// nobody put throws, and that counts as false.
inline bool flagOrFalse(const KMEventProcessorContext& context, bool (KMEventProcessorContext::*getter)() const)
{
    try {
        return (context.*getter)();
    } catch (const KException&) {
        return false;
    }
}

/// A stage that records what reaches it, for the tests of the stages before it.
class RecordingStage : public KMProcessor
{
public:
    explicit RecordingStage(QList<int>* seen = nullptr, KMProcessor* next = nullptr, bool* destroyed = nullptr)
        : KMProcessor(next), _seen(seen), _destroyed(destroyed)
    {
    }
    ~RecordingStage() override
    {
        if (_destroyed)
            *_destroyed = true;
    }
    void process(KMProcessorContext* context) override
    {
        auto* event = dynamic_cast<KMEventProcessorContext*>(context);
        if (_seen)
            _seen->append(event ? int(event->getProcessingType()) : -1);
        if (onProcess)
            onProcess(event);
        passOn(context);
    }
    void reloadConfiguration(KMProcessorReloadConfigurationContext* context) override
    {
        ++reloads;
        KMProcessor::reloadConfiguration(context);
    }

    std::function<void(KMEventProcessorContext*)> onProcess;
    int reloads = 0;

private:
    QList<int>* _seen;
    bool* _destroyed;
};

/// The monitor extension's data extractor, played by the tests: records the
/// fills the chain asks for and marks the report the way the real one would.
class FakeDataExtractor : public KMIEventDataExtractor
{
public:
    void initialize() override { calls << QStringLiteral("initialize"); }
    void finalize() override { calls << QStringLiteral("finalize"); }
    void fillFuncParams(KMEventsReport* report) override
    {
        calls << QStringLiteral("fillFuncParams");
        report->getCurrentEvent().addFuncArg("arg0");
    }
    void fillRequestData(KMEventsReport*) override { calls << QStringLiteral("fillRequestData"); }
    void fillSuperGlobals(KMEventsReport* report) override
    {
        calls << QStringLiteral("fillSuperGlobals");
        report->getRequest().setSuperGlobals("a=1", "", "", "", "", "", "", "");
    }
    void fillBacktrace(KMEventsReport* report) override
    {
        calls << QStringLiteral("fillBacktrace");
        report->getCurrentEvent().addBacktrace("/a.php", 3, "", "", "main", false);
    }
    void fillLocation(KMEventsReport*) override { calls << QStringLiteral("fillLocation"); }
    void fillSuperGlobalsVarExport(KMEventsReport*) override { calls << QStringLiteral("fillSuperGlobalsVarExport"); }
    void extractCurrentLocationData(Location&) override {}
    void fillJobId(KMEventsReport*) override { calls << QStringLiteral("fillJobId"); }
    float getLoad() override { return 0.0f; }

    QStringList calls;
};

#endif // CHAINTESTSUPPORT_H
