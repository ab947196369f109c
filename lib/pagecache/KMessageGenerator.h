#ifndef KMESSAGEGENERATOR_H
#define KMESSAGEGENERATOR_H

#include "KMessageBase.h"

/// What a receiver of batch frames supplies: an empty message per type number.
class KMessageGenerator
{
public:
    virtual ~KMessageGenerator();
    /// A new empty message of `type`, or null for a type the receiver skips.
    virtual KMessagePtr allocate(KMessageBase::Type_t type) = 0;
};

#endif // KMESSAGEGENERATOR_H
