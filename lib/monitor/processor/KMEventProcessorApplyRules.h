#ifndef KMEVENTPROCESSORAPPLYRULES_H
#define KMEVENTPROCESSORAPPLYRULES_H

#include "KMProcessor.h"

#include <QtCore/QByteArray>

/// The head of the per-event chain: runs the selected application's rules on
/// the report's current event. An event that no rule matches ends the chain
/// here and is never counted.
class KMEventProcessorApplyRules : public KMProcessor
{
public:
    /// Throws KException "Failed to open Event Rules File: %1" when the rules
    /// file cannot be read; the successor is destroyed then.
    KMEventProcessorApplyRules(const QByteArray& rulesFileName, KMProcessor* next);
    ~KMEventProcessorApplyRules() override;

    void process(KMProcessorContext* context) override;
    void processEventsReport(KMEventProcessorContext* context) override;
};

#endif // KMEVENTPROCESSORAPPLYRULES_H
