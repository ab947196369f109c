#include "KCTAmfSummary.h"

#include "KCTAmfWriter.h"

#include <cstring>

namespace
{
/// The relocated text of the payload's address at `index`, when the payload
/// holds it and it is not zero; empty otherwise.
const char* payloadText(KCTAmfWriter& writer, const KCTDumpReader::Record& record, uint32_t index)
{
    const uint32_t at = index * 8;
    if (record.payloadSize < at + 8)
        return "";
    const uint64_t address = KCTDumpReader::load<uint64_t>(record.payload + at);
    if (address == 0)
        return "";
    const char* text = writer.text(address, "startup text outside the dump");
    return text ? text : "";
}
} // namespace

extern "C" int trx_dump_amf_inspect(smart_str* out, const unsigned char* buf, const kovo_monitor_dump_header* dump,
                                    const char* date, const char* id)
{
    if (!out || !buf || !dump)
        return -1;
    KCTDumpReader reader(buf, dump->len, dump->additional_data_len, dump->data, dump->freq);
    KCTDumpReader::Record startup;
    if (!reader.record(0, startup) || startup.type != KCTDump::TIME_STARTUP)
        return -1;

    KCTAmfWriter writer(reader);
    const char* finalUrl = payloadText(writer, startup, 0);
    const char* originalUrl = payloadText(writer, startup, 1);
    const char* host = payloadText(writer, startup, 2);
    if (reader.failed())
        return -1;

    // Built apart and appended whole, so that a refusal leaves `out` as it was.
    smart_str summary = {nullptr, 0};
    writer.nextObject(); // the summary array
    KCTAmfWriter::writeByte(&summary, KCTAmfWriter::MarkerArray);
    KCTAmfWriter::writeInt(&summary, (7u << 1) | 1u);
    KCTAmfWriter::writeByte(&summary, 0x01);
    const auto string = [&](const char* text) {
        KCTAmfWriter::writeByte(&summary, KCTAmfWriter::MarkerString);
        writer.writeString(&summary, text ? text : "");
    };
    const auto integer = [&](uint64_t value) {
        KCTAmfWriter::writeByte(&summary, KCTAmfWriter::MarkerInteger);
        KCTAmfWriter::writeInt(&summary, uint32_t(value));
    };
    string(id);
    string(finalUrl);
    integer(dump->len + dump->additional_data_len);
    string(date);
    integer(KCTDump::reason(*dump));
    string(originalUrl);
    string(host);
    if (summary.s)
        smart_str_append(out, summary.s);
    smart_str_free(&summary);
    return 0;
}
