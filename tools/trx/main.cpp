// trx: prints a trace dump as indented text.

#include "KCTDumpFormat.h"
#include "kovo_getopt.h"
#include "TrxPrinter.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace
{
// The number in the middle is 1 for options that take a value, here the output file and the depth.
// The entry with '-' ends the table.
const opt_struct OPTIONS[] = {
    {'o', 1, "output"}, {'l', 0, "locations"}, {'O', 0, "origins"}, {'i', 0, "info"},
    {'h', 0, "help"},   {'d', 1, "depth"},     {'-', 0, nullptr},
};

// Only prints; the caller decides how to end. Asking for help returns 0, while a bad command line
// goes on to error().
void usage()
{
    std::printf("\nUse: trx [OPTIONS] input_file\nOptions:\n\t-o file\t\tOutput file\n\t-l\t\t\tOutput locations\n"
                "\t-O\t\t\tOutput origins\n\t-i\t\t\tOutput only header\n\t-d <num>\tMax depth\n\t-h\t\t\tThis help\n");
}

// Ends the process with status 255, so callers need no return after it and may use what they have
// just checked. The message goes to standard output, while details printed beforehand go to
// standard error.
[[noreturn]] void error(const char* message)
{
    std::printf("ERROR: %s\n", message);
    std::fflush(nullptr);
    std::exit(255);
}

// The depth is a count of levels, written in decimal digits only: a
// sign, a blank or any other character refuses the whole command line.
bool parseDepth(const char* text, long* depth)
{
    if (!text || !*text)
        return false;
    long value = 0;
    for (const char* c = text; *c; ++c) {
        // The limit is tested before multiplying, as signed overflow is undefined. With a 64-bit
        // long, 922337203685477580 may still be followed by a 7, which gives exactly LONG_MAX, but
        // not by an 8. `*depth` is written only on success.
        if (*c < '0' || *c > '9' || value > (LONG_MAX - (*c - '0')) / 10)
            return false;
        value = value * 10 + (*c - '0');
    }
    *depth = value;
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    TrxPrinter::Settings settings;
    bool inspect = false;
    std::FILE* out = stdout;

    char* optarg = nullptr;
    int optind = 1;
    for (int c; (c = php_getopt(argc, argv, OPTIONS, &optarg, &optind, 1, 1)) != -1;) {
        switch (c) {
        case 'o':
            out = std::fopen(optarg, "w");
            if (!out)
                error("cannot open output file!");
            break;
        case 'l':
            settings.locations = true;
            break;
        case 'O':
            settings.origins = true;
            break;
        case 'i':
            inspect = true;
            break;
        case 'd':
            if (!parseDepth(optarg, &settings.maxDepth)) {
                std::fprintf(stderr, "The depth \"%s\" is not a number of levels (0 prints all)\n", optarg);
                usage();
                error("unable to parse command line!");
            }
            break;
        case 'h':
            usage();
            return 0;
        default:
            usage();
            error("unable to parse command line!");
        }
    }
    // After the loop `optind` is the index of the first argument that is not an option, which is
    // the input file.
    if (optind >= argc) {
        usage();
        error("expected one argument!");
    }
    std::FILE* in = std::fopen(argv[optind], "rb");
    if (!in)
        error("cannot open file!");

    kovo_monitor_dump_header header;
    // The header is read as raw bytes straight into the structure, so its fields mean something
    // only if the dump was written with this machine's layout. The tests that follow establish
    // that before the lengths are used.
    if (std::fread(&header, 1, sizeof header, in) != sizeof header || std::memcmp(header.magic, "TRX", 3) != 0)
        error("Not a kovo monitor dump!");
    // Serves as the test of byte order: a number stored the other way round is taken to fall
    // outside the accepted range.
    if (header.kovo_api < KCTDump::MinApi || header.kovo_api > KCTDump::MaxApi) {
        std::fprintf(stderr, "The dump is not the same endianness as the system (%d)\n", header.kovo_api);
        error("Wrong dump endianness!");
    }
    if (header.version != 5 && header.version != 6) {
        std::fprintf(stderr, "Expected version %di or %d, dump is %d\n", 5, 6, int(header.version));
        error("Wrong dump version!");
    }
    if (KCTDump::flags(header) & KCTDump::FlagAix) {
        std::fprintf(stderr, "Loading this dump is not supported: dump is %sAIX, system is %sAIX\n", "", "non-");
        error("Wrong dump OS!");
    }
    // Pointers in the records are read as eight bytes, so a dump with shorter ones can't be
    // walked.
    if (!(KCTDump::flags(header) & KCTDump::Flag64Bit)) {
        std::fprintf(stderr, "Loading this dump is not supported: dump is %s-bit, tool is %s-bit\n", "32", "64");
        error("Wrong dump bitsize!");
    }

    // The file must hold what the header announces: compared before any
    // allocation, so a damaged length cannot ask for a huge buffer.
    const uint64_t size = header.len + header.additional_data_len;
    struct stat st;
    // The first comparison catches a sum that wrapped: a length of 2^64 - 1 plus 2 gives 1, which
    // is less than the length. The file size is compared with the header size before the
    // subtraction, which would wrap for a shorter file.
    if (size < header.len || ::fstat(::fileno(in), &st) != 0 ||
        uint64_t(st.st_size) < sizeof header || size > uint64_t(st.st_size) - sizeof header)
        error("Dump file is corrupted!");
    // An empty dump still gets one byte, so the pointer is valid in that case too. The nothrow
    // form returns null, which leads to a message of its own.
    unsigned char* buffer = new (std::nothrow) unsigned char[size ? size : 1];
    if (!buffer)
        error("Dump is too large!");
    if (std::fread(buffer, 1, size, in) != size)
        error("Dump file is corrupted!");
    std::fclose(in);

    // A check without output first: a damaged dump is refused before any
    // line of it is printed.
    try {
        // The check uses the same settings and the same mode as the real run, so it covers the
        // records that will be printed. With only the summary asked for, the rest of the dump is
        // not looked at.
        TrxPrinter check(header, buffer, settings);
        if (!(inspect ? check.printSummary(nullptr) : check.printListing(nullptr))) {
            std::fprintf(stderr, "Damaged record at offset %" PRIu64 ": %s\n", check.errorOffset(), check.error());
            error("Dump file is corrupted!");
        }
        // A new printer starts with an empty line and no failure. Its result isn't needed, since
        // the same bytes have just passed the check.
        TrxPrinter printer(header, buffer, settings);
        inspect ? printer.printSummary(out) : printer.printListing(out);
    } catch (const std::bad_alloc&) {
        error("Out of memory!");
    }
    // Write errors may show up only when buffered text reaches the disk, so flushing and closing
    // are both tested. Standard output is left open because the closing lines below are still
    // printed to it.
    if (std::fflush(out) != 0 || std::ferror(out) || (out != stdout && std::fclose(out) != 0))
        error("cannot write output file!");

    // These lines go to standard output even when the listing went to a file.
    std::printf("Dump reason: %u\nDump stored in %" PRIu64 " + %" PRIu64 " = %" PRIu64 " bytes\n",
                KCTDump::reason(header), header.len, header.additional_data_len, size);
    delete[] buffer;
    return 0;
}
