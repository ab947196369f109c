#ifndef KEVENTHANDLERBASE_H
#define KEVENTHANDLERBASE_H

class KEvent;

/// The class in whose terms event handler member functions are named.
class KEventHandlerBase
{
public:
    virtual ~KEventHandlerBase() = default;
};

typedef void (KEventHandlerBase::*KEventHandlerMethod)(KEvent&);

#endif // KEVENTHANDLERBASE_H
