// What root reads of the reader of a database it takes back from another
// user: the stream of rows that reader hands over (RowStream), whose bytes
// that user's file can shape. The read ends Whole, Failed, Cut or OutOfForm,
// hands the sink only tables asked for, columns increasing within those
// asked and rows of exactly those columns, values within their limit, and a
// reason of printable ASCII within its length.
#include "RowStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
using namespace DaemonFiles;

/// The tables asked: three, of 3, 0 and 2 columns.
const std::vector<int> kCounts = {3, 0, 2};

class Checker : public RowStream::Sink
{
public:
    bool table(int index, bool present, const std::vector<int>& columns) override
    {
        if (index != _next++ || index >= int(kCounts.size()) || (!present && !columns.empty()))
            std::abort();
        for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i] < 0 || columns[i] >= kCounts[size_t(index)] || (i > 0 && columns[i] <= columns[i - 1]))
                std::abort();
        _columns = columns.size();
        return true;
    }
    bool row(const std::vector<RowStream::Value>& values) override
    {
        if (values.size() != _columns)
            std::abort();
        for (const RowStream::Value& value : values)
            if (quint32(value.bytes.size()) > RowStream::MaxValue || std::strchr("nifbt", value.type) == nullptr)
                std::abort();
        // Enough rows to stop at: the sink's word ends the read too.
        return ++_rows < 1000;
    }
    bool tableEnd() override { return true; }
    void extra(char kind, const QByteArray& name, const QByteArray& sql) override
    {
        if (std::strchr("tvir", kind) == nullptr || quint32(name.size()) > RowStream::MaxName ||
            quint32(sql.size()) > RowStream::MaxSql)
            std::abort();
    }

private:
    int _next = 0;
    size_t _columns = 0;
    int _rows = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    size_t at = 0;
    const RowStream::Source source = [&](char* into, size_t wanted) {
        if (size - at < wanted)
            return false;
        std::memcpy(into, data + at, wanted);
        at += wanted;
        return true;
    };
    Checker checker;
    RowStream::Failure failure;
    const RowStream::Outcome outcome = RowStream::read(source, kCounts, checker, &failure);
    if (outcome == RowStream::Failed) {
        if (failure.reason.size() > RowStream::MaxReason || std::strchr("nbdo", failure.kind) == nullptr)
            std::abort();
        for (const char byte : failure.reason)
            if (byte < 0x20 || byte >= 0x7f)
                std::abort();
    }
    return 0;
}
