#ifndef IKSCANDIRVALUESORTER_H
#define IKSCANDIRVALUESORTER_H

#include "KScanDirDirectiveValue.h"

/// Orders the "extension" (or "kovo_extension") lines of one ini file when
/// KScanDir writes it back: sort() receives every entry of the key in file
/// order and leaves them in the order they are to be written.
class IKScanDirValueSorter
{
public:
    virtual ~IKScanDirValueSorter() = default;
    virtual void sort(KScanDirDirectiveValueExVec_t& values) = 0;
};

#endif // IKSCANDIRVALUESORTER_H
