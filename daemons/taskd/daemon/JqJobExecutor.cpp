#include "JqJobExecutor.h"

#include "JqTransportExecutor.h"

namespace
{
JqJobExecutor* g_executor = nullptr;
} // namespace

JqJobExecutor::~JqJobExecutor() = default;

JqJobExecutor* JqJobExecutor::instance()
{
    static JqTransportExecutor transports;
    return g_executor ? g_executor : &transports;
}

void JqJobExecutor::setInstance(JqJobExecutor* executor)
{
    g_executor = executor;
}
