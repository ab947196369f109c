#ifndef NCAUIHANDER_H
#define NCAUIHANDER_H

#include "KDbConnectionPtr.h"
#include "KEventHandler.h"

#include <QtCore/QString>

class NCADirectiveModifiedEvent;
class NCADisconnectClusterEvent;
class NCAEventDispatcher;

/// The management GUI's own ini file: rewritten from the node's blueprint
/// once the node has left its cluster, and a change of the GUI's ports
/// written to disk marks the node for restart.
class NCAUIHander : public KEventHandler
{
public:
    explicit NCAUIHander(NCAEventDispatcher* dispatcher);
    ~NCAUIHander() override;

    void onDisconnectEnd(NCADisconnectClusterEvent& event);
    void onDirectiveSynchedOnDisk(NCADirectiveModifiedEvent& event);
    void doMarkForRestart(KDbConnectionPtr connection, const QString& key, int nodeId, int type);
};

#endif // NCAUIHANDER_H
