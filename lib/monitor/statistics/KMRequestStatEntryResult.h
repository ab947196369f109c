#ifndef KMREQUESTSTATENTRYRESULT_H
#define KMREQUESTSTATENTRYRESULT_H

#include "KMRequestStatEntry.h"

/// A URL's record after one request was folded in, and how far that request
/// lay above (positive) or below (negative) the averages before it, in percent.
struct KMRequestStatEntryResult
{
    KMRequestStatEntry _reqStatEntry;
    double _execTimeChangePercent = 0;
    double _memoryUsageChangePercent = 0;
    double _outputSizeChangePercent = 0;
};

#endif // KMREQUESTSTATENTRYRESULT_H
