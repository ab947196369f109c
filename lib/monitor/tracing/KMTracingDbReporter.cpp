/*
 * Wraps one tracing record in an events report and pushes it through a two-stage chain that
 * serializes it and sends it to the daemon. init() builds client and chain, and has to run before
 * save(), which uses the chain unchecked.
 */
#include "KMTracingDbReporter.h"

#include "KMEventProcessorContext.h"
#include "KMEventProcessorSend.h"
#include "KMEventProcessorSerialize.h"
#include "KMEventsReport.h"
#include "KMNetworkClient.h"
#include "KMTracingData.h"

KMTracingDbReporter::KMTracingDbReporter() = default;

KMTracingDbReporter::~KMTracingDbReporter()
{
    // The chain first: its send stage refers to the client.
    _processor.reset();
    _networkClient.reset();
}

void KMTracingDbReporter::init(const QByteArray& eventsSock)
{
    if (_networkClient || _processor)
        return;
    // Only the part before the first NUL byte is the address; without a NUL the whole array is
    // used.
    const int end = eventsSock.indexOf('\0');
    _networkClient.reset(new KMNetworkClient(QString::fromLocal8Bit(end < 0 ? eventsSock : eventsSock.left(end))));
    _processor.reset(new KMEventProcessorSerialize(new KMEventProcessorSend(nullptr, _networkClient.get())));
}

void KMTracingDbReporter::save(const KMTracingData& td)
{
    KMEventsReport report(0, 0);
    // The flag goes on a copy, so the caller's record stays unchanged.
    KMTracingData record(td);
    record.setTracingUpdate(true);
    report.setTracingData(record);

    KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
    context.setEventsReport(&report);
    context.setTimestampThreshold(0);
    context.setClearDb(true);
    _processor->process(&context);
}
