#ifndef NCAEXTENSIONSORTER_H
#define NCAEXTENSIONSORTER_H

#include "IKScanDirValueSorter.h"

/// Orders the "extension" lines of an ini file on write so that the line
/// loading the extension manager comes after every other line of its key:
/// the manager loads the product's components and must find PHP's own
/// extensions already loaded.
class NCAExtensionSorter : public IKScanDirValueSorter
{
public:
    ~NCAExtensionSorter() override;
    /// Moves the manager's lines to the end; every other line keeps its place.
    void sort(KScanDirDirectiveValueExVec_t& values) override;
};

#endif // NCAEXTENSIONSORTER_H
