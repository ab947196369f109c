#ifndef NCAEXTENSIONSWITCH_H
#define NCAEXTENSIONSWITCH_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class KovoServerInfo;
class NCAConfig;

/// Switches one PHP extension or product component on or off in the ini files
/// of one PHP version, raises its status change on the bus and, when asked,
/// records it in the blueprint. The extension task and the directive task's
/// apply with extensions both go through it.
class NCAExtensionSwitch
{
public:
    /// The configuration and server paths of the running task; all three must
    /// outlive the switch.
    NCAExtensionSwitch(NCAConfig& config, const KovoServerInfo& serverInfo, KDbConnectionPtr connection)
        : _config(config), _serverInfo(serverInfo), _connection(connection)
    {
    }

    /// One extension for one PHP version; each change PHP must reload adds one
    /// to restartCounter. Throws KException "Don't know how to enable extension %1".
    void enable(const QString& name, unsigned& restartCounter, bool updateBlueprint, const QString& phpVersion);
    void disable(const QString& name, unsigned& restartCounter, bool updateBlueprint, const QString& phpVersion);

private:
    NCAConfig& _config;
    const KovoServerInfo& _serverInfo;
    KDbConnectionPtr _connection;
};

#endif // NCAEXTENSIONSWITCH_H
