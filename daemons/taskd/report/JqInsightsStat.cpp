/*
 * Builds the key that tells entries apart and combines two entries with the same key into one.
 */
#include "JqInsightsStat.h"

QString JqInsightsStat::getUniqueDBKey() const
{
    return QStringLiteral("%1_%2_%3_%4_%5").arg(from_time).arg(entry_type_id).arg(app_id).arg(queue_id).arg(job_type);
}

JqInsightsStat JqInsightsStat::merged(const JqInsightsStat& held, const JqInsightsStat& added)
{
    if (held.entry_type_id == 0)
        return added;
    JqInsightsStat result = held;
    if (held.samples < 1) {
        result.counter_value = held.counter_value + added.counter_value;
    } else {
        // Two samples averaging 3 and one averaging 6 give (2*3 + 1*6) / 3 = 4 with 3 samples.
        result.samples = held.samples + added.samples;
        result.counter_value = (float(held.samples) * held.counter_value + float(added.samples) * added.counter_value) /
                               float(held.samples + added.samples);
    }
    return result;
}
