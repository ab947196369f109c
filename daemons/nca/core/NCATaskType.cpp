/*
 * Maps a numeric task id to the fixed text that stands for it in log lines. It is a single switch
 * without state, so it can be called from any thread at any time.
 */
#include "NCATaskType.h"

// The result points to a string literal: it stays valid for the whole run and must not be freed or
// modified. The parameter is a plain int, so ids read from elsewhere can be passed without a
// check, but the compiler does not warn when a new task type has no case here.
const char* nca::taskDisplayText(int taskId)
{
    // Trailing blanks and commas are part of the texts: log readers match them.
    switch (taskId) {
    // Some texts end in a comma and a blank, others in a comma alone; compare "RestartServer, "
    // with "Join cluster,". Code that appends to the text must not assume either form.
    case RestartServer:
        return "RestartServer, ";
    case Disconnect:
        return "Disconnect from cluster,";
    case SaveAndApplyBlueprint:
        return "Save Directives and Apply Blueprint,";
    case Connect:
        return "Join cluster,";
    case EnableExtension:
        return "Enable Extension,";
    case DisableExtension:
        return "Disable Extension,";
    case DisableServer:
        return "Disabling Server,";
    case ClusterMemberRemoved:
        return "Cluster Member Removed,";
    case ClusterMemberAdded:
        return "Cluster Member Added,";
    // The text speaks of directives, not of a blueprint, so a search of the logs has to use the
    // text and not the enumerator's name.
    case ApplyBlueprint:
        return "Flush Directives,";
    case ForceDisconnect:
        return "ForceDisconnect from cluster,";
    case RestartAPD:
        return "Restart APD, ";
    case MonitorRulesUpdated:
        return "Monitor Rules Updated,";
    case ClearBytefastCache:
        return "Clear Bytefast content,";
    case ClearDataCacheDiskCache:
        return "Clear Data Cache (DISK),";
    case ClearDataCacheShmCache:
        return "Clear Data Cache (SHM),";
    case ClearPageCacheCache:
        return "Clear Page Cache content,";
    case ClusterMemberIsBeingAdded:
        return "Cluster member is being added,";
    case PageCacheRulesUpdated:
        return "Page Cache Rules Updated,";
    case NcaDirectiveModified:
        return "NCA directive modified, ";
    case GetPHPInfo:
        return "Get PHP Info, ";
    case RestartJB:
        return "Restart Java Bridge, ";
    case RestartWebServer:
        return "Restart Web Server, ";
    case AppsListUpdated:
        return "Application List updated, ";
    case ApplyBlueprintWithExtensions:
        return "Apply Blueprint with Extensions, ";
    case ReloadConfiguration:
        return "Reload configuration command, ";
    case AddNewVhost:
        return "AddNewVhost, ";
    // The capital H differs from the enumerator's spelling, which matters to a case-sensitive
    // match.
    case DeleteVhost:
        return "DeleteVHost, ";
    case EditVhost:
        return "Edit Vhost, ";
    case ExportConfiguration:
        return "Export Configuration, ";
    case ValidateVHost:
        return "ValidateVhost, ";
    case RedeployVhost:
        return "Redeploy Vhost, ";
    case ManageVhost:
        return "Create Manage Vhost File, ";
    case JoinClusterFromUpgrade:
        return "Join Cluster after upgrade, ";
    case UnManageVhost:
        return "UnManage VHost, ";
    case ModifyVhostDocroot:
        return "Modify Vhost Docroot, ";
    case ValidateVhostSSL:
        return "Validate Vhost SSL, ";
    case DeleteCalltrace:
        return "Delete Code Trace file, ";
    case DisableReqbar:
        return "Disable Reqbar, ";
    case CleanupUrlTrackingDb:
        return "CleanupUrlTrackingDb, ";
    case UpdateReqbarAllowedHostsDirective:
        return "Update oxlen tokens list, ";
    case StopStartWebServer:
        return "Stop followe by Start of WebServer, ";
    // Differs from the next text only in wording: "entry deleted" here, "delete entry" there. They
    // belong to separate task ids and must not be merged.
    case DataCacheEntryDeleted:
        return "DataCache entry deleted, ";
    case DataCacheDeleteEntry:
        return "DataCache delete entry, ";
    case DataCacheClearNS:
        return "DataCache clear namespace, ";
    case DataCacheNSCleared:
        return "DataCache namespace cleared, ";
    case UpdateFile:
        return "Update File Content, ";
    case CalltraceWriteError:
        return "Calltrace Write error, ";
    case ValidateJoinClusterInfo:
        return "Validate Join Cluster Info, ";
    case RestartSTATSD:
        return "Restart statsd, ";
    case CalculateDataCacheSize:
        return "Calculate Data Cache cache size, ";
    case SwitchPHPVersion:
        return "Switch PHP version, ";
    case PageCacheAllCacheCleared:
        return "PageCache clear all, ";
    case PageCacheCacheClearedByURI:
        return "PageCache clear by URI, ";
    // A void task still has a text of its own and so can be told apart from an unknown id.
    case VoidTask:
        return "Void task, ";
    case PageCacheCacheClearedByRule:
        return "PageCache clear by rule, ";
    case PageCacheCacheClearedByRuleIds:
        return "PageCache clear by rule ids, ";
    case PageCacheCacheClearedByKey:
        return "PageCache clear by key, ";
    // An unknown id gives an empty text, not a null pointer, so the result can be printed or
    // concatenated unchecked.
    default:
        return "";
    }
}
