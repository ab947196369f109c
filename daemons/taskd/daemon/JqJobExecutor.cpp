#include "JqJobExecutor.h"

namespace
{
JqJobExecutor* g_executor = nullptr;
} // namespace

JqJobExecutor::~JqJobExecutor() = default;

bool JqJobExecutor::startHttpJob(const JqJob&, JqBackend*)
{
    return true;
}

void JqJobExecutor::startHttpsJob(const JqJob&) {}

void JqJobExecutor::startCliJob(const JqJob&) {}

JqJobExecutor* JqJobExecutor::instance()
{
    static JqJobExecutor idle;
    return g_executor ? g_executor : &idle;
}

void JqJobExecutor::setInstance(JqJobExecutor* executor)
{
    g_executor = executor;
}
