#include "KMStatistics.h"

KMStatistics* KMStatistics::s_instance = nullptr;

KMStatistics* KMStatistics::instance()
{
    if (!s_instance)
        s_instance = new KMStatistics;
    return s_instance;
}

void KMStatistics::release()
{
    delete s_instance;
    s_instance = nullptr;
}
