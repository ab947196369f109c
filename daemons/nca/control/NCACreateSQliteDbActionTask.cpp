#include "NCACreateSQliteDbActionTask.h"

#include "KException.h"
#include "KovoDbSQliteInfo.h"
#include "KovoServerInfo.h"
#include "NCALog.h"

NCACreateSQliteDbActionTask::NCACreateSQliteDbActionTask(const KovoServerInfo* info)
    : KScheduledTaskInterface("CreateDbActionTask"),
      _installDir(info->getRoot()),
      _httpdUid(info->getHttpdUid()),
      _httpdGid(info->getHttpdGid())
{
}

NCACreateSQliteDbActionTask::~NCACreateSQliteDbActionTask() = default;

void NCACreateSQliteDbActionTask::process(NCASchedulerThread*)
{
    static const KovoDbSQliteInfo::DAEMON_TYPE owners[] = {KovoDbSQliteInfo::REQBAR, KovoDbSQliteInfo::APM,
                                                            KovoDbSQliteInfo::STATISTICS};
    try {
        for (KovoDbSQliteInfo::DAEMON_TYPE owner : owners)
            KovoDbSQliteInfo::get(_installDir).createDbIfNotExists(owner, _httpdUid, _httpdGid);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCACreateSQliteDbActionTask failed. Reason=" << e.what();
    }
}
