// The super-global samples a stored toolbar request must take, and nothing
// else: at request start "_SERVER", "_GET", "_REQUEST", "_COOKIE" and
// "_FILES" (and "_POST" for a POST), at request end "_COOKIE", each made by
// the engine on first use and serialized by its serializer as it is, the
// bytes kept until the next request starts, as the store keeps its samples
// until it writes them. The environment is never sampled. The request
// benchmark's floor loads it beside the toolbar in its read-only mode
// (StatmodRequestBench); nothing of the toolbar's own sampling runs here,
// no masking, no sample record.

#include "kovo_engine.h"
#include "kovo_extension_record.h"
#include "kovo_var.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_samples;

void sample(const char* name)
{
    const size_t length = strlen(name);
    kovo_is_auto_global_str(name, length);
    kval* value = kovo_hash_str_find(&EG(symbol_table), name, length);
    if (!value)
        return;
    KVAL_DEREF(value);
    smart_str buffer = {nullptr, 0};
    php_serialize_data_t data;
    PHP_VAR_SERIALIZE_INIT(data);
    php_var_serialize(&buffer, value, &data);
    PHP_VAR_SERIALIZE_DESTROY(data);
    if (buffer.s)
        g_samples.emplace_back(buffer.s->val, buffer.s->len);
    smart_str_free(&buffer);
}

int floor_rinit(int, int)
{
    g_samples.clear();
    for (const char* name : {"_SERVER", "_GET", "_REQUEST", "_COOKIE", "_FILES"})
        sample(name);
    const char* method = SG(request_info).request_method;
    if (method && strcmp(method, "POST") == 0)
        sample("_POST");
    return KOVO_SUCCESS;
}

int floor_rshutdown(int, int)
{
    sample("_COOKIE");
    return KOVO_SUCCESS;
}

kovo_module_entry floor_module = {KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_72),
                                  "Samples Floor",
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  floor_rinit,
                                  floor_rshutdown,
                                  nullptr,
                                  "1.0",
                                  KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_72)};

int floor_startup(kovo_extension*)
{
    return kovo_startup_module(&floor_module);
}

} // namespace

extern "C" {

KOVO_API kovo_extension kovo_extension_entry =
    KovoExtensionRecord("Samples Floor", "1.0", "Kovo benchmarks", floor_startup);

KOVO_API kovo_extension_version_info extension_version_info = {KOVO_EXTENSION_API_NO_72, KOVO_EXTENSION_BUILD_ID_72};

} // extern "C"
