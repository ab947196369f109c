#include "KCTDumpFile.h"

#include "CalltraceLog.h"
#include "KCTDumpReader.h"

#include "kovo_errors.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{
/// One refusal: the DBG1 line on the tracer log and, when asked, the same
/// text (or `warning` when given) as a PHP warning.
void refuse(int report, const char* warning, const char* format, ...) __attribute__((format(printf, 3, 4)));
void refuse(int report, const char* warning, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    KLOG(TRACE_LOG, KDebug::KDBG1) << line;
    if (report)
        kovo_error(E_WARNING, "%s", warning ? warning : line);
}

/// Walks the record framing once, so that no walker meets a record word,
/// timestamp or memory figure outside the record area.
const char* framingError(const unsigned char* area, const kovo_monitor_dump_header& hdr)
{
    KCTDumpReader reader(area, hdr.len, hdr.additional_data_len, hdr.data, hdr.freq);
    KCTDumpReader::Record record;
    for (uint64_t offset = 0; offset < hdr.len; offset = record.next) {
        if (!reader.record(offset, record))
            return reader.error();
    }
    if (hdr.exit_record != 0) {
        uint64_t offset = 0;
        if (!reader.offsetOf(hdr.exit_record, offset) || offset >= hdr.len || !reader.record(offset, record))
            return "exit record outside the record area";
    }
    return nullptr;
}
} // namespace

extern "C" const unsigned char* trx_read_file(int fd, kovo_monitor_dump_header* hdr, int report)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        refuse(report, "File mapping failed", "Mapping FD %d failed, error %s (%d)", fd, std::strerror(error), error);
        return nullptr;
    }
    // A file shorter than the header cannot be a dump; mapping it would fault.
    if (st.st_size < KCTDump::HeaderSize) {
        refuse(report, "The file is not a dump file", "Mapping header wrong: file of %ld bytes", long(st.st_size));
        return nullptr;
    }
    void* head = mmap(nullptr, KCTDump::HeaderSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (head == MAP_FAILED) {
        const int error = errno;
        refuse(report, "File mapping failed", "Mapping FD %d failed, error %s (%d)", fd, std::strerror(error), error);
        return nullptr;
    }
    std::memcpy(hdr, head, sizeof *hdr);
    munmap(head, KCTDump::HeaderSize);

    const auto* magic = reinterpret_cast<const unsigned char*>(hdr->magic);
    if (std::memcmp(hdr->magic, "TRX", 3) != 0) {
        refuse(report, "The file is not a dump file", "Mapping header wrong: %x,%x,%x", magic[0], magic[1], magic[2]);
        return nullptr;
    }
    if (hdr->kovo_api < KCTDump::MinApi || hdr->kovo_api > KCTDump::MaxApi) {
        refuse(report, nullptr, "Wrong endianness for the dump\n");
        return nullptr;
    }
    if (hdr->version != 5 && hdr->version != 6) {
        refuse(report, nullptr, "Wrong dump version: expected version %d or %d, dump is %d\n", 5, 6, int(hdr->version));
        return nullptr;
    }
    const unsigned flags = KCTDump::flags(*hdr);
    if (flags & KCTDump::FlagAix) {
        refuse(report, nullptr, "Loading this dump is not supported: dump is %sAIX, system is %sAIX\n", "", "non-");
        return nullptr;
    }
    if (!(flags & KCTDump::Flag64Bit)) {
        refuse(report, nullptr, "Loading this dump is not supported: dump is %s-bit, tool is %s-bit\n", "32", "64");
        return nullptr;
    }

    // The file must hold exactly what the header announces: a shorter file
    // would fault when read, a longer one was not written by the tracer.
    const uint64_t body = hdr->len + hdr->additional_data_len;
    const bool overflow = body < hdr->len || body > uint64_t(INT64_MAX) - KCTDump::HeaderSize;
    if (overflow || uint64_t(st.st_size) != KCTDump::HeaderSize + body) {
        refuse(report, nullptr, "Reading %ld bytes failed, dump file most likely is corrupted", long(body));
        return nullptr;
    }
    const size_t total = size_t(KCTDump::HeaderSize + body);
    void* whole = mmap(nullptr, total, PROT_READ, MAP_PRIVATE, fd, 0);
    if (whole == MAP_FAILED) {
        refuse(report, nullptr, "Reading %ld bytes failed, dump file most likely is corrupted", long(body));
        return nullptr;
    }
    const unsigned char* area = static_cast<const unsigned char*>(whole) + KCTDump::HeaderSize;
    if (const char* why = framingError(area, *hdr)) {
        munmap(whole, total);
        refuse(report, nullptr, "Dump file is corrupted: %s", why);
        return nullptr;
    }
    return area;
}

extern "C" int trx_close_file(const unsigned char* buf)
{
    if (!buf)
        return -1;
    const unsigned char* start = buf - KCTDump::HeaderSize;
    kovo_monitor_dump_header hdr;
    std::memcpy(&hdr, start, sizeof hdr);
    return munmap(const_cast<unsigned char*>(start), size_t(KCTDump::HeaderSize + hdr.len + hdr.additional_data_len));
}
