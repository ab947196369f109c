// Reading a client's request body (run times given as text are left out:
// their conversion to epoch seconds in local time costs the C library's
// time zone look-up, several microseconds, in either reader): the daemon's in-place reader decoding it
// into the request record, against building a cJSON tree of the same bytes
// and reading the same members from it. Both copy the body first, as the
// in-place reader needs a writable buffer of its own.
#include "JqJsonParser.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <QtCore/QByteArray>

namespace
{
const QByteArray kCreate = R"({"cmd":"createHttpJob","script":"http://127.0.0.1/jobs/mail.php?batch=12",)"
                           R"("vars":{"user":"alice","ids":[1,2,3,4,5],"note":"caf\u00e9"},)"
                           R"("options":{"name":"Send the mail batch","app_id":3,"priority":2,"predecessor":0,)"
                           R"("persistent":false,"job_timeout":300,"schedule":"*/5 * * * *",)"
                           R"("queue_name":"mail","validate_ssl":1,"env":{"LANG":"C","MODE":"batch"},)"
                           R"("http_headers":{"X-Batch":"12","X-Trace":"abc"}}})";
const QByteArray kStatus = R"({"cmd":"getJobStatus","job_id":123456})";

void inPlace(benchmark::State& state, const QByteArray& body)
{
    JqJsonParser parser;
    QByteArray buffer;
    for (auto _ : state) {
        buffer = body;
        parser.parse(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(parser.cmd.text);
        benchmark::DoNotOptimize(parser.priority);
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}

void cjsonTree(benchmark::State& state, const QByteArray& body)
{
    QByteArray buffer;
    for (auto _ : state) {
        buffer = body;
        cJSON* root = cJSON_ParseWithLength(buffer.constData(), static_cast<size_t>(buffer.size()));
        const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(root, "cmd");
        const cJSON* options = cJSON_GetObjectItemCaseSensitive(root, "options");
        const cJSON* priority = cJSON_GetObjectItemCaseSensitive(options, "priority");
        char* vars = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(root, "vars"));
        benchmark::DoNotOptimize(cmd);
        benchmark::DoNotOptimize(priority);
        cJSON_free(vars);
        cJSON_Delete(root);
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}
} // namespace

BENCHMARK_CAPTURE(inPlace, CreateHttpJobBody_InPlaceReader, kCreate);
BENCHMARK_CAPTURE(cjsonTree, CreateHttpJobBody_CJsonTree, kCreate);
BENCHMARK_CAPTURE(inPlace, GetJobStatusBody_InPlaceReader, kStatus);
BENCHMARK_CAPTURE(cjsonTree, GetJobStatusBody_CJsonTree, kStatus);
BENCHMARK_MAIN();
