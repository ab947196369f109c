#ifndef NCASTATISTICSHANDLER_H
#define NCASTATISTICSHANDLER_H

#include "KDbConnectionPtr.h"
#include "KEventHandler.h"

#include <QtCore/QSet>
#include <QtCore/QString>

class NCADirectiveModifiedEvent;
class NCAEventDispatcher;
class NCAExtentionStatusChangedEvent;

/// Marks the components that the statistics and per-URL statistics
/// extensions live in for restart or reload when one of their directives
/// changes in the blueprint or when the extension is switched, and keeps the
/// extension's enable directive in the blueprint in step with the switch.
class NCAStatisticsHandler : public KEventHandler
{
public:
    explicit NCAStatisticsHandler(NCAEventDispatcher* dispatcher);
    ~NCAStatisticsHandler() override;

    void onDirectiveModified(NCADirectiveModifiedEvent& event);
    void onExtensionStatusChanged(NCAExtentionStatusChangedEvent& event);

    void doLoadStatisticsDirectives(KDbConnectionPtr connection);
    void doLoadApmDirectives(KDbConnectionPtr connection);
    void doMarkForRestart(KDbConnectionPtr connection, const QString& key, int nodeId, int type);

private:
    void markStatisticsComponents(KDbConnectionPtr connection, int nodeId);
    void markUrlScopeComponents(KDbConnectionPtr connection, int nodeId);

    QSet<QString> _statisticsDirectives;
    QSet<QString> _urlScopeDirectives;
};

#endif // NCASTATISTICSHANDLER_H
