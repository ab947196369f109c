#include "StatmodState.h"

#include "KApmReporter.h"
#include "KovoServerInfo.h"

#include <memory>

bool isModuleActive = false;
bool s_isCommandLineRequest = false;
sapi_module_struct old_sapi;
time_t processUptime = 0;
statmod_request_t statmod_request;
bool inErrorCallback = false;
size_t (*orig_ub_write)(const char* str, size_t length) = nullptr;

namespace {
// Made on first use: the layout reads files, which a static object must not.
std::unique_ptr<KovoServerInfo> s_info;
} // namespace

KApmReporter& statmodApmReporter()
{
    static KApmReporter reporter;
    return reporter;
}

const KovoServerInfo& statmodServerInfo()
{
    if (!s_info)
        s_info.reset(new KovoServerInfo());
    return *s_info;
}

void setStatmodServerInfo(const KovoServerInfo& info)
{
    s_info.reset(new KovoServerInfo(info));
}
