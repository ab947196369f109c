#ifndef NCAINTERNALEVENTHANDLER_H
#define NCAINTERNALEVENTHANDLER_H

#include "KEventHandler.h"

#include <QtCore/QSet>
#include <QtCore/QString>

class NCA;
class NCAEventDispatcher;
class NCAInternalDirectiveChangeEvent;
class NCAJoinClusterEvent;

/// The daemon's own concerns: a change of one of its run-time directives
/// (into nca.ini, the blueprint and the running configuration, then
/// announced as event 15), and a founding node's audit settings carried into
/// the new cluster.
class NCAInternalEventHandler : public KEventHandler
{
public:
    NCAInternalEventHandler(NCAEventDispatcher* dispatcher, NCA* daemon);
    ~NCAInternalEventHandler() override;

    bool isSupportedDirective(const QString& name) const;
    void onChangeDirective(NCAInternalDirectiveChangeEvent& event);
    void onJoinClusterStart(NCAJoinClusterEvent& event);

private:
    NCA* _daemon;
    QSet<QString> _supported;
};

#endif // NCAINTERNALEVENTHANDLER_H
