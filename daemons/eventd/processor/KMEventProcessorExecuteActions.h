#ifndef KMEVENTPROCESSOREXECUTEACTIONS_H
#define KMEVENTPROCESSOREXECUTEACTIONS_H

#include "KMActionInstructions.h"
#include "KMProcessor.h"

#include <QtCore/QByteArray>
#include <QtCore/QCache>
#include <QtCore/QHash>

class KMEventAction;
class KMExecuteActionsThread;

/// The action key of an instruction: MD5 of its fields in data-stream form.
QByteArray calcActionUniqueKey(const KMActionInstructions& instructions);

/// Last stage of the event daemon's chain: runs the actions that matched
/// rules asked for. One action object per issue and action keeps the rate
/// limit; a due action is prepared from the report into a copy of its own,
/// which the actions thread executes and deletes. The objects of at most as
/// many issues as the issue cache holds are kept, and an issue's objects go
/// when the issue is deleted or dropped from the cache.
class KMEventProcessorExecuteActions : public KMProcessor
{
public:
    explicit KMEventProcessorExecuteActions(KMProcessor* next);
    /// Stops and joins the actions thread, then deletes every action.
    ~KMEventProcessorExecuteActions() override;

    void process(KMProcessorContext* context) override;
    /// Starts the actions thread.
    void startup(KMProcessorContext* context) override;
    /// Stops and joins the actions thread.
    void shutdown(KMProcessorContext* context) override;
    void processEventsReport(KMEventProcessorContext* context) override;
    void processClearCaching(KMEventProcessorContext* context) override;
    void processDeleteIssue(KMEventProcessorContext* context) override;
    void processDeleteIssues(KMEventProcessorContext* context) override;
    void processDeleteIssueFromCache(KMEventProcessorContext* context) override;

    KMExecuteActionsThread* getActionsThread() const { return _actionsThread; }
    /// Issues whose action objects are kept.
    int numOfIssuesWithActions() const { return _actions.size(); }

    /// A new action object for an instruction; null for an unknown type.
    static KMEventAction* createAction(const KMActionInstructions& instructions);

private:
    typedef QHash<QByteArray, KMEventAction*> ActionsOfIssue_t;
    class IssueActions;

    QCache<QByteArray, IssueActions> _actions;
    KMExecuteActionsThread* _actionsThread;
};

#endif // KMEVENTPROCESSOREXECUTEACTIONS_H
