#ifndef NCACREATESQLITEDBACTIONTASK_H
#define NCACREATESQLITEDBACTIONTASK_H

#include "KScheduledTaskInterface.h"

#include <QtCore/QString>

class KovoServerInfo;

/// Check of a single server: re-creates the toolbar, URL-scope and
/// statistics databases when their files are missing, owned by the web
/// server's user and group.
class NCACreateSQliteDbActionTask : public KScheduledTaskInterface
{
public:
    explicit NCACreateSQliteDbActionTask(const KovoServerInfo* info);
    ~NCACreateSQliteDbActionTask() override;

    void process(NCASchedulerThread* scheduler) override;

private:
    QString _installDir;
    unsigned int _httpdUid;
    unsigned int _httpdGid;
};

#endif // NCACREATESQLITEDBACTIONTASK_H
