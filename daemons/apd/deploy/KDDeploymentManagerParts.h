#ifndef KDDEPLOYMENTMANAGERPARTS_H
#define KDDEPLOYMENTMANAGERPARTS_H

// What more than one of the manager's source files needs; not for use
// outside the manager.
#include <QtCore/QString>

class NCAVhost;

namespace kddm
{
/// The time limit of each sibling control script and of each rm, ln or unlink.
const int kServiceScriptSeconds = 120;

/// Why the vhost's name cannot stand as the host of its applications' URLs
/// (a line end, a blank...); empty when it can.
QString refusedVhostName(const NCAVhost* vhost);
} // namespace kddm

#endif // KDDEPLOYMENTMANAGERPARTS_H
