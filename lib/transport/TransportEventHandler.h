#ifndef TRANSPORTEVENTHANDLER_H
#define TRANSPORTEVENTHANDLER_H

/// The common root of the handlers through which the socket transport reports to its owner.
class TransportEventHandler
{
};

#endif // TRANSPORTEVENTHANDLER_H
