#ifndef NCADIRECTIVEHANDLER_H
#define NCADIRECTIVEHANDLER_H

#include "KDbConnectionPtr.h"
#include "KEventHandler.h"

#include <QtCore/QString>

class NCAConfigurationExportEvent;
class NCADirectiveModifiedEvent;
class NCAEvent;

/// Reacts to changed directives (ids 14 and 16) and adds the four blueprint
/// tables to a configuration export (id 93). The base of the component
/// handlers: each instance, derived or not, keeps these connections, so each
/// handles these events for itself, the base's handling first.
class NCADirectiveHandler : public KEventHandler
{
public:
    explicit NCADirectiveHandler(KEventDispatcher* bus);
    ~NCADirectiveHandler() override;

    /// Base: records a restart-required directive message; a failure to
    /// write it is logged, not thrown. Overrides may throw KException.
    virtual void handleDirective(NCADirectiveModifiedEvent& event);
    /// Base: handleDirective.
    virtual void handleDirectiveSynched(NCADirectiveModifiedEvent& event);

    void onDirectiveModified(NCADirectiveModifiedEvent& event);
    void onDirectiveSynched(NCADirectiveModifiedEvent& event);
    void onConfigurationExport(NCAConfigurationExportEvent& event);

    /// Whether the active PHP version's extension map gives the directive to
    /// the named daemon (exact name), or the directive is a global one.
    static bool isRelatedToDaemon(const NCADirectiveModifiedEvent& event, const QString& daemon);
    /// The ten installation-wide directives every component reads.
    static bool isGlobal(const QString& name);

    /// The details of a directive message: [name, old, new] as formatted JSON,
    /// passwords shown masked.
    static QString directiveDetails(const NCADirectiveModifiedEvent& event);
    /// A handle on the event's connection for the duration of a member (the
    /// raiser owns the connection); throws when the event carries none.
    static KDbConnectionPtr borrowed(const NCAEvent& event);
    /// Saves one message row of this node through the event's connection.
    static void saveMessage(const NCAEvent& event, int context, const QString& key, int type, const QString& details);
};

#endif // NCADIRECTIVEHANDLER_H
