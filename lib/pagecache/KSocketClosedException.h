#ifndef KSOCKETCLOSEDEXCEPTION_H
#define KSOCKETCLOSEDEXCEPTION_H

#include "KException.h"

/// The peer closed the connection in the middle of a receive.
class KSocketClosedException : public KException
{
public:
    KSocketClosedException();
    ~KSocketClosedException() override;
    const char* what() const noexcept override;
};

#endif // KSOCKETCLOSEDEXCEPTION_H
