#ifndef NCAFILESHANDLER_H
#define NCAFILESHANDLER_H

#include "KDbConnectionPtr.h"
#include "KEventHandler.h"

class NCAConfig;
class NCAConfigurationExportEvent;
class NCAEventDispatcher;
class NCAJoinClusterEvent;

/// The cluster-synced files across a cluster join (the cluster's copies onto
/// the disk, or the founding node's files into the cluster) and in
/// configuration exports.
class NCAFilesHandler : public KEventHandler
{
public:
    explicit NCAFilesHandler(NCAEventDispatcher* dispatcher);
    ~NCAFilesHandler() override;

    void onJoinClusterStarted(NCAJoinClusterEvent& event);
    void onExportConfiguration(NCAConfigurationExportEvent& event);

    void doCopyFilesFromDbToFS(KDbConnectionPtr connection, const NCAConfig& config);
    void doCopyFilesFromFStoDb(KDbConnectionPtr connection, const NCAConfig& config);
};

#endif // NCAFILESHANDLER_H
