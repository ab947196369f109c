#ifndef KSTATSCOMMON_H
#define KSTATSCOMMON_H

/// Common base of the module's helpers; holds nothing.
class KStatsCommon
{
public:
    KStatsCommon() {}
    ~KStatsCommon() {}
};

#endif // KSTATSCOMMON_H
