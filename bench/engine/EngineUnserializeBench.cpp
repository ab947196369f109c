// unserialize of a stored superglobal text of about 20 KB (a $_SERVER-like
// array with nested arrays, as the issues module reads back per request
// shown), with objects refused; and the serializer that wrote it, for scale.

#include "kovo_internal.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds one serialized array text on first use, then times how fast the engine parses it back.
// The constructor starts the engine and a request before it creates any value, so the benchmark
// must obtain its input through text(), which also leaves the engine ready for parsing. Each
// iteration parses the whole text from its start and releases the result, so that work is timed
// too.
struct Text {
    std::string serialized;
    Text()
    {
        KovoRecord::recordCalls = false;
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        kovo_request_activate();
        kval server;
        kovo_array_init(&server);
        for (int i = 0; size_t(i) < 300; i++) {
            std::string key = "HTTP_X_HEADER_" + std::to_string(i);
            std::string value = "value-" + std::to_string(i * 7919) + "; path=/app/" + std::to_string(i);
            kovo_add_assoc_stringl_ex(&server, key.data(), key.size(), value.data(), value.size());
            // True for i = 0, 30, ..., 270: ten nested arrays of 20 numbers each, beside the 300
            // strings.
            if (i % 30 == 0) {
                kval nested;
                kovo_array_init(&nested);
                for (int j = 0; j < 10; j++) {
                    kovo_add_next_index_long(&nested, j * 1000003L);
                    kovo_add_next_index_double(&nested, j + 0.25);
                }
                std::string nk = "argv_" + std::to_string(i);
                kovo_add_assoc_kval_ex(&server, nk.data(), nk.size(), &nested);
            }
        }
        smart_str buf = {nullptr, 0};
        php_serialize_data_t state;
        PHP_VAR_SERIALIZE_INIT(state);
        php_var_serialize(&buf, &server, &state);
        PHP_VAR_SERIALIZE_DESTROY(state);
        kovo_string *s = smart_str_extract(&buf);
        // Copied by length into the std::string, so the text outlives the engine string released
        // next.
        serialized.assign(s->val, s->len);
        kovo_string_release(s);
        kovo_val_release(&server);
    }
};

const Text& text()
{
    // Built once, however often the benchmark function is rerun to settle its iteration count.
    static Text t;
    return t;
}

void BM_UnserializeSuperglobal(benchmark::State& state)
{
    const std::string& s = text().serialized;
    for (auto _ : state) {
        // Reset in each iteration, because the parser is given the pointer's address and can move
        // it.
        const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
        kval v;
        php_unserialize_data_t d;
        PHP_VAR_UNSERIALIZE_INIT(d);
        php_var_unserialize_refuse_objects(d, 1);
        int ok = php_var_unserialize(&v, &p, p + s.size(), &d);
        // Comes before the check of ok, so a failed parse also destroys its state.
        PHP_VAR_UNSERIALIZE_DESTROY(d);
        if (!ok) {
            state.SkipWithError("the text did not unserialize");
            break;
        }
        kovo_val_release(&v);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
    state.counters["text_bytes"] = double(s.size());
}
BENCHMARK(BM_UnserializeSuperglobal);

} // namespace

KOVO_BENCHMARK_MAIN();
