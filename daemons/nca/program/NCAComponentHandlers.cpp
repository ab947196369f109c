/*
 * Builds the daemon's component handlers on one shared event bus.
 */
#include "NCAComponentHandlers.h"

#include "NCAEventDispatcher.h"

// Members are constructed in the struct's declaration order, so reordering this list alone changes
// nothing.
NCAComponentHandlers::NCAComponentHandlers(NCAEventDispatcher* bus, const NCAConfig& config, NCA* daemon)
    : status(bus), sessd(bus), deployment(bus), pageCache(bus), php(bus), monitorNode(bus), monitor(bus), taskd(bus),
      jb(bus), statsd(bus), directive(bus), extensions(bus), audit(bus, config), notifications(bus, false),
      statistics(bus), internalEvents(bus, daemon), ui(bus), vhosts(bus), calltrace(bus), files(bus)
{
}
