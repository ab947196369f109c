#ifndef JQQUEUEINFO_H
#define JQQUEUEINFO_H

#include <QtCore/QString>

/// One row of jobqueue_queue. Status 0 suspended, 1 active, 2 deleted.
struct JqQueueInfo
{
    qint64 id = -1;
    QString name;
    int max_http_jobs = 0;
    int status = 1;
    int queue_priority = 0;
    float max_wait_time = 0;
    int http_connection_timeout = 0;
    int http_job_timeout = 0;
    int http_job_retry_count = 0;
    int http_job_retry_timeout = 0;
    int cli_job_timeout = 0;
};

#endif // JQQUEUEINFO_H
