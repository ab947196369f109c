#ifndef KAPMDBINITDATA_H
#define KAPMDBINITDATA_H

#include "KStatsDbInitData.h"

class KovoServerInfo;

/// The connection settings of the URL Scope writer in a cluster: the shared
/// schema named in the installation's "kovo_database.ini", read anew at each
/// pass, used through SQL text only (no statement catalogue, no connect
/// options).
class KApmDbInitData : public KStatsDbInitData
{
public:
    explicit KApmDbInitData(const KovoServerInfo& info);
    ~KApmDbInitData() override;
};

#endif // KAPMDBINITDATA_H
