#include "KMProcessor.h"

#include "KMEventProcessorContext.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "MonitorLog.h"

KMProcessor::KMProcessor(KMProcessor* next) : _next(next) {}

KMProcessor::~KMProcessor()
{
    delete _next;
    _next = nullptr;
}

void KMProcessor::passOn(KMProcessorContext* context)
{
    if (_next)
        _next->process(context);
}

void KMProcessor::process(KMProcessorContext* context)
{
    passOn(context);
}

void KMProcessor::startup(KMProcessorContext* context)
{
    if (_next)
        _next->startup(context);
}

void KMProcessor::shutdown(KMProcessorContext* context)
{
    if (_next)
        _next->shutdown(context);
}

void KMProcessor::reloadConfiguration(KMProcessorReloadConfigurationContext* context)
{
    if (_next)
        _next->reloadConfiguration(context);
}

void KMProcessor::processFinalize(KMEventProcessorContext* context)
{
    passOn(context);
}

void KMProcessor::processEventsReport(KMEventProcessorContext* context)
{
    passOn(context);
}

void KMProcessor::processFlush(KMEventProcessorContext* context)
{
    passOn(context);
}

void KMProcessor::processClearCaching(KMEventProcessorContext* context)
{
    passOn(context);
}

void KMProcessor::processUpdateIssue(KMEventProcessorContext* context)
{
    passOn(context);
}

void KMProcessor::processUpdateIssues(KMEventProcessorContext* context)
{
    passOn(context);
}

void KMProcessor::processDeleteIssue(KMEventProcessorContext* context)
{
    passOn(context);
}

void KMProcessor::processDeleteIssues(KMEventProcessorContext* context)
{
    passOn(context);
}

void KMProcessor::processDeleteIssueFromCache(KMEventProcessorContext* context)
{
    passOn(context);
}

void KMProcessor::dispatch(KMProcessorContext* context, const char* stageName)
{
    KLOG(MON_LOG, KDebug::KDBG2) << QByteArray(stageName) + "::process()";
    auto* eventContext = dynamic_cast<KMEventProcessorContext*>(context);
    if (!eventContext) {
        passOn(context);
        return;
    }
    switch (eventContext->getProcessingType()) {
    case KMEventProcessorContext::PT_FINALIZE_PROCESSING:
        processFinalize(eventContext);
        break;
    case KMEventProcessorContext::PT_EVENTS_REPORT:
        processEventsReport(eventContext);
        break;
    case KMEventProcessorContext::PT_FLUSH:
        processFlush(eventContext);
        break;
    case KMEventProcessorContext::PT_CLEAR_CACHING:
        processClearCaching(eventContext);
        break;
    case KMEventProcessorContext::PT_UPDATE_ISSUE:
        processUpdateIssue(eventContext);
        break;
    case KMEventProcessorContext::PT_UPDATE_ISSUES:
        processUpdateIssues(eventContext);
        break;
    case KMEventProcessorContext::PT_DELETE_ISSUE:
        processDeleteIssue(eventContext);
        break;
    case KMEventProcessorContext::PT_DELETE_ISSUES:
        processDeleteIssues(eventContext);
        break;
    case KMEventProcessorContext::PT_DELETE_ISSUE_FROM_CACHE:
        processDeleteIssueFromCache(eventContext);
        break;
    default:
        passOn(context);
        break;
    }
}
