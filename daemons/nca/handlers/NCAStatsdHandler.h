#ifndef NCASTATSDHANDLER_H
#define NCASTATSDHANDLER_H

#include "KDbConnectionPtr.h"
#include "KEventHandler.h"

#include <QtCore/QSet>
#include <QtCore/QString>

class NCADirectiveModifiedEvent;
class NCAEventDispatcher;

/// Marks the statistics daemon for restart when one of its directives
/// changes in the blueprint or is written to its ini file.
class NCAStatsdHandler : public KEventHandler
{
public:
    explicit NCAStatsdHandler(NCAEventDispatcher* dispatcher);
    ~NCAStatsdHandler() override;

    void onDirectiveSynced(NCADirectiveModifiedEvent& event);
    void OnDirectiveModified(NCADirectiveModifiedEvent& event);

    void loadStatsdDirectives();
    void doMarkForRestart(KDbConnectionPtr connection, const QString& key, int nodeId, int type);

private:
    void markIfStatsdDirective(NCADirectiveModifiedEvent& event);

    QSet<QString> _statsdDirectives;
};

#endif // NCASTATSDHANDLER_H
