// Client request bodies decoded into the job queue's request record: either
// a JsonException, or texts that lie inside the buffer, a header text of
// whole lines that shares no byte with any other text, and options JSON that
// the job layer can read back.
#include "JqExecutionOptions.h"
#include "JqHelpers.h"
#include "JqJsonParser.h"
#include "JsonException.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{
const char* begin = nullptr;
const char* stop = nullptr;

const JqText* headers = nullptr;

void inside(const JqText& text)
{
    if (text.isNone())
        return;
    if (text.length < 0 || text.text < begin || text.text + text.length >= stop || text.text[text.length] != '\0')
        std::abort();
    // The header text is built in place: it must not lie over another member.
    if (&text != headers && !headers->isNone() && text.text <= headers->text + headers->length &&
        headers->text <= text.text + text.length)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    std::vector<char> buffer(data, data + size);
    begin = buffer.data();
    stop = buffer.data() + buffer.size();
    JqJsonParser request;
    try {
        request.parse(buffer.data(), static_cast<int>(buffer.size()));
    } catch (const JsonException&) {
        return 0;
    }
    headers = &request.httpHeaders;
    inside(request.httpHeaders);
    for (const JqText& text : {request.cmd, request.script, request.vars, request.name, request.nodeName,
                               request.executable, request.workingDir, request.freeText})
        inside(text);
    for (const auto& pair : request.env) {
        inside(pair.name);
        inside(pair.value);
    }
    if (!request.httpHeaders.isNone()) {
        const QByteArray headers = request.httpHeaders.toByteArray();
        if (!headers.endsWith("\r\n") || headers.contains('\n' + QByteArray("\n")))
            std::abort();
    }
    JqExecutionOptions options;
    options.fromJsonParser(request);
    try {
        jqGetEnvFromOptionsJson(QString::fromUtf8(options.toJson()));
    } catch (...) {
        std::abort();
    }
    return 0;
}
