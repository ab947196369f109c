#ifndef NCADAEMONDIRECTIVEMESSAGE_H
#define NCADAEMONDIRECTIVEMESSAGE_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class NCADirectiveModifiedEvent;

/// What the daemon handlers of the node agent share for a changed directive:
/// whether it concerns their daemon, and the daemon message that asks for
/// the daemon's restart. (The directive-handler base class will offer the
/// same; these handlers move onto it when it exists.)
class NCADaemonDirectiveMessage
{
public:
    /// True when the active PHP version's extension map gives the directive
    /// to the daemon (exact names), or when it is an installation-wide one.
    static bool isRelatedToDaemon(const QString& directive, const QString& daemon);
    /// Saves a daemon message (context 2, type 2) keyed by the daemon, its
    /// details the directive's name, old and new value as a JSON array.
    /// Throws KException when the row cannot be saved.
    static void saveRestartMessage(const NCADirectiveModifiedEvent& event, const QString& daemon);

private:
    NCADaemonDirectiveMessage() = delete;
};

#endif // NCADAEMONDIRECTIVEMESSAGE_H
