/*
 * Turns the action instructions of an event that matched a rule into work for the actions thread.
 * The kept action objects of the event's issue, found by aggregation key, decide whether an action
 * is due, and a freshly prepared copy is pushed when it is. The kept objects are never queued, so
 * the thread shares no action with this stage. Commands are passed on after the stage's own work,
 * so the actions of a deleted issue are gone before later stages hear of it.
 */
#include "KMEventProcessorExecuteActions.h"

#include "AggResultData.h"
#include "KMD5.h"
#include "KMEventAction.h"
#include "KMEventActionCustomUrl.h"
#include "KMEventActionSendMail.h"
#include "KMEventProcessorContext.h"
#include "KMEventsReport.h"
#include "KMExecuteActionsThread.h"
#include "KMIssuesContainer.h"
#include "MonitorLog.h"

#include <QtCore/QDataStream>

#include <memory>

/// The action objects of one issue, by action key; owns them.
class KMEventProcessorExecuteActions::IssueActions : public ActionsOfIssue_t
{
public:
    // QCache deletes a value that is removed, evicted or cleared, so this frees the issue's
    // actions as well. Their rate-limit state goes with them: the issue's next event starts with
    // new objects.
    ~IssueActions() { qDeleteAll(*this); }
};

QByteArray calcActionUniqueKey(const KMActionInstructions& instructions)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // The fixed version keeps the bytes, and so the key, the same for equal instructions under any
    // later Qt. The frequency is hashed too, so two mails to one address with different
    // frequencies are limited separately.
    stream.setVersion(QDataStream::Qt_5_5);
    stream << qint32(instructions.getType()) << instructions.isInitialized() << qint32(instructions.getFrequancy())
           << instructions.getSendMailTo() << instructions.getActionURL();
    return KMD5::hash(bytes);
}

KMEventProcessorExecuteActions::KMEventProcessorExecuteActions(KMProcessor* next)
    : KMProcessor(next), _actions(KMIssuesContainer::MAX_ISSUES), _actionsThread(new KMExecuteActionsThread)
{
}

KMEventProcessorExecuteActions::~KMEventProcessorExecuteActions()
{
    delete _actionsThread;
    _actionsThread = nullptr;
    _actions.clear();
}

KMEventAction* KMEventProcessorExecuteActions::createAction(const KMActionInstructions& instructions)
{
    switch (instructions.getType()) {
    case 0:
        return new KMEventActionSendMail(instructions.getSendMailTo(), instructions.getFrequancy());
    case 1:
        return new KMEventActionCustomUrl(instructions.getActionURL());
    default:
        return nullptr;
    }
}

void KMEventProcessorExecuteActions::process(KMProcessorContext* context)
{
    dispatch(context, "KMEventProcessorExecuteActions");
}

void KMEventProcessorExecuteActions::startup(KMProcessorContext* context)
{
    // Works once per object: stop() leaves the stop flag set, and startThread() returns at once
    // when it finds it.
    _actionsThread->startThread();
    KMProcessor::startup(context);
}

void KMEventProcessorExecuteActions::shutdown(KMProcessorContext* context)
{
    _actionsThread->stop();
    KMProcessor::shutdown(context);
}

void KMEventProcessorExecuteActions::processEventsReport(KMEventProcessorContext* context)
{
    KMEventsReport* report = context->getEventsReport();
    const KMEvent& e = report->getCurrentEvent();
    if (e.getMatchedRuleId() == -1) {
        kDebug1(MON_LOG) << "KMEventProcessorExecuteActions::process()-> Event has no matching Rule. Noting to be done";
    } else if (!e.getActionsInstructionsList().isEmpty()) {
        // The lookup also marks the issue as recently used, so a full cache evicts the issues that
        // have been quiet longest.
        IssueActions* actions = _actions.object(e.getAggKey());
        if (!actions) {
            actions = new IssueActions;
            _actions.insert(e.getAggKey(), actions, 1);
        }
        for (const KMActionInstructions& instructions : e.getActionsInstructionsList()) {
            const QByteArray key = calcActionUniqueKey(instructions);
            KMEventAction* action = actions->value(key);
            if (!action) {
                action = createAction(instructions);
                // An unknown type is skipped without an entry, and the event's other instructions
                // still run.
                if (!action)
                    continue;
                actions->insert(key, action);
            }
            if (!action->shouldExecuteAction(report))
                continue;
            // The queued copy is prepared once and touched by nobody else:
            // a later event of the issue prepares a copy of its own.
            std::unique_ptr<KMEventAction> prepared(createAction(instructions));
            // Never null here: the type is part of the key, so an action kept under this key shows
            // that createAction knows the type.
            prepared->preExecute(report);
            _actionsThread->push(prepared.release());
        }
    }
    passOn(context);
}

void KMEventProcessorExecuteActions::processClearCaching(KMEventProcessorContext* context)
{
    _actions.clear();
    passOn(context);
}

void KMEventProcessorExecuteActions::processDeleteIssue(KMEventProcessorContext* context)
{
    _actions.remove(context->getIssueAggKey());
    passOn(context);
}

void KMEventProcessorExecuteActions::processDeleteIssues(KMEventProcessorContext* context)
{
    for (const QByteArray& key : context->getIssuesAggKeys())
        _actions.remove(key);
    passOn(context);
}

void KMEventProcessorExecuteActions::processDeleteIssueFromCache(KMEventProcessorContext* context)
{
    _actions.remove(context->getIssueAggKey());
    passOn(context);
}
