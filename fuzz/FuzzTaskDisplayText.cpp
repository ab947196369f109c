// A task row's extra data, written by the GUI and the PHP extensions, as the
// queue shows it in its log: a JSON payload stays JSON and no "password"
// member may show its value. The shown text is judged by a strict reader of
// its own (cJSON), which keeps every copy of a key given twice.
#include "NCAConfig.h"
#include "NCATask.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
bool passwordsMasked(const cJSON* node)
{
    for (const cJSON* child = node->child; child; child = child->next) {
        if (child->string && std::strcmp(child->string, "password") == 0 && !cJSON_IsArray(child) &&
            !cJSON_IsObject(child) && !(cJSON_IsString(child) && std::strcmp(child->valuestring, "******") == 0))
            return false;
        if (!passwordsMasked(child))
            return false;
    }
    return true;
}

/// The whole text as one JSON object or array, null when it is not.
cJSON* parseWhole(const char* text, size_t size)
{
    size_t at = 0;
    while (at < size && std::strchr(" \t\r\n", text[at]) && text[at])
        ++at;
    if (at == size || (text[at] != '{' && text[at] != '['))
        return nullptr;
    const char* end = nullptr;
    cJSON* json = cJSON_ParseWithLengthOpts(text, size, &end, false);
    if (!json)
        return nullptr;
    for (; end < text + size; ++end) {
        if (!*end || !std::strchr(" \t\r\n", *end)) {
            cJSON_Delete(json);
            return nullptr;
        }
    }
    return json;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    static const NCAConfig config(QStringLiteral("/nonexistent/etc/nca.ini"));
    NCATask task(config, NCAContext());
    task._extraData = QByteArray(reinterpret_cast<const char*>(data), int(size));
    const QString shown = task.toString();
    const int at = shown.indexOf(QLatin1String(" Extra Data:"));
    if (at < 0)
        std::abort();
    const QByteArray masked = shown.mid(at + 12).toUtf8();
    cJSON* after = parseWhole(masked.constData(), size_t(masked.size()));
    if (after) {
        const bool ok = passwordsMasked(after);
        cJSON_Delete(after);
        if (!ok)
            std::abort();
        return 0;
    }
    // Strict JSON in, JSON out (the shown text's reader stops at a depth the
    // strict one may pass: such deep texts are left out).
    if (task._extraData.count('[') + task._extraData.count('{') < 500) {
        if (cJSON* before = parseWhole(task._extraData.constData(), size)) {
            cJSON_Delete(before);
            std::abort();
        }
    }
    return 0;
}
