// The engine's ini parser over the texts it reads at every start: the
// shipped php.ini of the machine's PHP (php8.2's own, which the tests read
// too), the installation's global directives file as dist ships it, and a
// generated file of 10,000 lines of the same kinds, to show that the cost
// stays linear. Each case parses the whole text in normal mode with a
// callback that only counts, so the figure is the parser's own.
//
// Times swing on a shared machine; callgrind counts the instructions
// instead: with --instructions=CASE,COUNT the program parses that case's
// text COUNT times inside iniParseInstructionBlock and nothing else, so
//   valgrind --tool=callgrind --toggle-collect='*iniParseInstructionBlock*'
//       build/bench/EngineIniParserBench --instructions=php_ini,10
// gives ten parses' instructions (bench/engine/ini-parse-instructions.sh
// does that for each case, beside another build's program).

#include "kovo_internal.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Case {
    const char *name;
    std::string text;
};

std::string fileText(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::string();
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Lines of the kinds an installation's files hold: comments, sections,
// plain, quoted and switch values, numbers, constants and an expression.
std::string generatedText(int lines)
{
    std::string text;
    for (int i = 0; i < lines; i++) {
        const std::string n = std::to_string(i);
        switch (i % 10) {
        case 0:
            text += "; a comment about the directive " + n + "\n";
            break;
        case 1:
            text += "[section" + n + "]\n";
            break;
        case 2:
            text += "kovo.path_" + n + " = /usr/local/kovo/var/" + n + "\n";
            break;
        case 3:
            text += "kovo.quoted_" + n + " = \"a quoted value " + n + "\"\n";
            break;
        case 4:
            text += "kovo.switch_" + n + " = On\n";
            break;
        case 5:
            text += "kovo.number_" + n + "=" + n + "\n";
            break;
        case 6:
            text += "error_reporting = E_ALL & ~E_DEPRECATED & ~E_STRICT\n";
            break;
        case 7:
            text += "\n";
            break;
        case 8:
            text += "kovo.single_" + n + " = 'single " + n + "'\n";
            break;
        default:
            text += "kovo.list_" + n + "[] = item" + n + " ; trailing comment\n";
            break;
        }
    }
    return text;
}

Case *cases()
{
    static Case all[] = {
        {"php_ini", fileText(KOVO_BENCH_PHP_INI)},
        {"global_directives", fileText(KOVO_BENCH_GLOBAL_DIRECTIVES)},
        {"lines_10000", generatedText(10000)},
    };
    return all;
}

const size_t kCases = 3;

void startEngine()
{
    static bool started = false;
    if (!started) {
        KovoRecord::recordCalls = false;
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        started = true;
    }
}

void countEntry(kval *, kval *, kval *, int, void *arg)
{
    ++*static_cast<long *>(arg);
}

// One parse; its count of callbacks, or -1 when the parser refused the text.
long parseOnce(const std::string& text)
{
    long entries = 0;
    if (kovo_parse_ini_string(text.c_str(), 0, KOVO_INI_SCANNER_NORMAL, countEntry, &entries) != KOVO_SUCCESS) {
        return -1;
    }
    return entries;
}

void BM_IniParse(benchmark::State& state)
{
    startEngine();
    const Case& c = cases()[state.range(0)];
    state.SetLabel(c.name);
    if (c.text.empty()) {
        state.SkipWithError("the text could not be read");
        return;
    }
    long entries = 0;
    for (auto _ : state) {
        entries = parseOnce(c.text);
        if (entries < 0) {
            state.SkipWithError("the parser refused the text");
            break;
        }
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.text.size()));
    state.counters["text_bytes"] = double(c.text.size());
    state.counters["callbacks"] = double(entries);
}
BENCHMARK(BM_IniParse)->DenseRange(0, int(kCases) - 1)->Unit(benchmark::kMicrosecond);

} // namespace

// The only instructions callgrind counts in the instructions mode.
extern "C" __attribute__((noinline)) long iniParseInstructionBlock(const std::string *text, int count)
{
    long entries = 0;
    for (int i = 0; i < count; i++) {
        entries = parseOnce(*text);
        if (entries < 0) {
            break;
        }
    }
    return entries;
}

int main(int argc, char **argv)
{
    static const char kFlag[] = "--instructions=";
    if (argc == 2 && strncmp(argv[1], kFlag, strlen(kFlag)) == 0) {
        const std::string spec = argv[1] + strlen(kFlag);
        const size_t comma = spec.find(',');
        const std::string name = spec.substr(0, comma);
        const int count = comma == std::string::npos ? 1 : atoi(spec.c_str() + comma + 1);
        for (size_t i = 0; i < kCases; i++) {
            const Case& c = cases()[i];
            if (name == c.name && !c.text.empty() && count > 0) {
                startEngine();
                const long entries = iniParseInstructionBlock(&c.text, count);
                std::printf("%s: %d parses of %zu bytes, %ld callbacks each\n", c.name, count, c.text.size(), entries);
                return entries < 0 ? 1 : 0;
            }
        }
        std::fprintf(stderr, "no case %s with a readable text (php_ini, global_directives, lines_10000)\n",
                     name.c_str());
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const bool allRan = benchRunSpecifiedAllRan();
    benchmark::Shutdown();
    return allRan ? 0 : 1;
}
