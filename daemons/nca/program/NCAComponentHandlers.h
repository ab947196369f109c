#ifndef NCACOMPONENTHANDLERS_H
#define NCACOMPONENTHANDLERS_H

#include <memory>

class NCA;
class NCAConfig;
class NCAEventDispatcher;

/// The component handlers of the daemon's bus, for the whole run of the
/// service. They are built in one fixed order, and since the bus calls the
/// handlers of an event in connection order, that is also the order in which
/// they run for an event they share.
class NCAComponentHandlers
{
public:
    NCAComponentHandlers(NCAEventDispatcher* bus, NCA* daemon, const NCAConfig& config);
    ~NCAComponentHandlers();

private:
    struct Handlers;
    std::unique_ptr<Handlers> _handlers;
};

#endif // NCACOMPONENTHANDLERS_H
