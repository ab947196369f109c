#include "KMEventProcessorApplyRules.h"

#include "KException.h"
#include "KMEventProcessorContext.h"
#include "KMEventRules.h"
#include "KMEventRulesSetMgr.h"
#include "MonitorLog.h"

#include <QtCore/QFile>

KMEventProcessorApplyRules::KMEventProcessorApplyRules(const QByteArray& rulesFileName, KMProcessor* next)
    : KMProcessor(next)
{
    // Only proves that the file can be read: the rules manager holds the rules.
    QFile file(QFile::decodeName(rulesFileName));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw KException(QStringLiteral("Failed to open Event Rules File: %1").arg(QFile::decodeName(rulesFileName)));
}

KMEventProcessorApplyRules::~KMEventProcessorApplyRules() = default;

void KMEventProcessorApplyRules::process(KMProcessorContext* context)
{
    dispatch(context, "KMEventProcessorApplyRules");
}

void KMEventProcessorApplyRules::processEventsReport(KMEventProcessorContext* context)
{
    if (!KMEventRulesSetMgr::get()->rules().execute(context->getEventsReport())) {
        KLOG(MON_LOG, KDebug::KDBG2) << "KMEventProcessorApplyRules::processEventsReport-> No Matching Rule";
        return;
    }
    context->setRuleMatchedFlag();
    passOn(context);
}
