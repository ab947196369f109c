/*
 * Makes sure that three SQLite files exist, by asking KovoDbSQliteInfo to create the absent ones
 * with a suitable owner. It works on files alone and does not use the scheduler.
 */
#include "NCACreateSQliteDbActionTask.h"

#include "KException.h"
#include "KovoDbFiles.h"
#include "KovoDbSQliteInfo.h"
#include "KovoServerInfo.h"
#include "NCALog.h"

#include <QtCore/QFileInfo>

// Copies the root, user and group out of info, which therefore need not outlive the constructor.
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
    // One try block spans all three stores, so a failure on the first leaves the other two for a
    // later run.
    try {
        KovoDbSQliteInfo& files = KovoDbSQliteInfo::get(_installDir);
        for (KovoDbSQliteInfo::DAEMON_TYPE owner : owners) {
            // The toolbar's and the per-URL statistics' stores get what a
            // fresh installation gives them; a statistics file made here is
            // the web server's user's, as taskd's insights make it.
            if (owner == KovoDbSQliteInfo::STATISTICS) {
                files.createDbIfNotExists(owner, _httpdUid, _httpdGid);
                continue;
            }
            // The form is chosen by the bare file name, without its directory, and only its user
            // and group are used here.
            const KovoDbFiles::Form form = KovoDbFiles::freshForm(QFileInfo(files.dbFileName(owner)).fileName(),
                                                                  uid_t(-1), gid_t(-1), int(_httpdUid), int(_httpdGid));
            files.createDbIfNotExists(owner, form.uid, form.gid);
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCACreateSQliteDbActionTask failed. Reason=" << e.what();
    }
}
