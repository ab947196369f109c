#ifndef JQINSIGHTSSTAT_H
#define JQINSIGHTSSTAT_H

#include <QtCore/QString>

/// One insights statistics entry: one figure of the jobs of one application,
/// queue and job kind over one period.
class JqInsightsStat
{
public:
    qint32 entry_type_id = 0; // 0: no entry
    qint32 app_id = 0;
    qint32 queue_id = 0;
    float counter_value = 0;
    qint64 from_time = 0;
    qint64 until_time = 0;
    qint64 samples = 0; // 0 for counts; for averages the number of jobs averaged
    qint32 job_type = 0;

    /// from_time, entry type, application, queue and job kind as decimal text.
    QString getUniqueDBKey() const;
    /// The entry `held` merged with `added`: counts add, averages are weighted
    /// by their samples.
    static JqInsightsStat merged(const JqInsightsStat& held, const JqInsightsStat& added);
    /// By from_time, then entry type.
    bool operator<(const JqInsightsStat& other) const
    {
        return from_time != other.from_time ? from_time < other.from_time : entry_type_id < other.entry_type_id;
    }
};

#endif // JQINSIGHTSSTAT_H
