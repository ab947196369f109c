/*
 * Turns store reader answers into text and back, with a parser that takes one spelling per value.
 * The writers clamp numbers, cut and clean reasons and refuse oversized rows, so that what they
 * produce passes the checks in parse. parse tells the forms apart by their prefix and hands rows
 * to readRows, which goes down through readRow and readField to readCount. The parsing helpers
 * report failure by returning false, and the caller's Answer is filled only after the last check.
 */
#include "NCAStoreReadAnswer.h"

namespace
{
const char kOk[] = "ok ";
const char kRows[] = "rows ";
const char kError[] = "error ";
const char kBusy[] = "busy ";
const size_t kMaxDigits = 18;
// Eighteen nines, the largest value of kMaxDigits digits; the two must change together, or the
// writers would emit numbers that readCount refuses.
const int64_t kLargest = 999999999999999999LL;
const char kHex[] = "0123456789abcdef";

bool isControl(unsigned char c)
{
    // Bytes from 0x80 up are not control characters here, so UTF-8 text in a reason passes.
    return c < 0x20 || c == 0x7f;
}

bool startsWith(const char* data, size_t size, const char* prefix, size_t length)
{
    // The size is compared first, so a short answer is never read past its end.
    return size >= length && std::char_traits<char>::compare(data, prefix, length) == 0;
}

/// 1 to 18 digits, no leading zero.
bool readCount(const char* digits, size_t n, int64_t& count)
{
    // "0" passes, while "007" and an empty run of digits fail. The 18-digit limit also keeps the
    // sum below within int64_t.
    if (n == 0 || n > kMaxDigits || (digits[0] == '0' && n > 1))
        return false;
    int64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
        value = value * 10 + (digits[i] - '0');
    }
    count = value;
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Upper-case digits are refused, so that a byte has a single spelling.
    return -1;
}

bool readField(const char* data, size_t n, NCAStoreReadAnswer::Field& field)
{
    if (n == 0)
        return false;
    if (data[0] == 'x') {
        // After the 'x' the digits must pair up, which also keeps data[i + 1] inside the field.
        // "x4f4b" has four digits and gives the two bytes "OK"; "x" alone skips the loop and gives
        // the empty text.
        if ((n - 1) % 2 != 0)
            return false;
        std::string bytes;
        bytes.reserve((n - 1) / 2);
        for (size_t i = 1; i < n; i += 2) {
            const int high = hexDigit(data[i]);
            const int low = hexDigit(data[i + 1]);
            if (high < 0 || low < 0)
                return false;
            bytes.push_back(char(high * 16 + low));
        }
        field = NCAStoreReadAnswer::Field::bytes(bytes);
        return true;
    }
    const bool negative = data[0] == '-';
    int64_t value = 0;
    // No "-0": every number has one form.
    if (!readCount(data + (negative ? 1 : 0), n - (negative ? 1 : 0), value) || (negative && value == 0))
        return false;
    field = NCAStoreReadAnswer::Field::number(negative ? -value : value);
    return true;
}

/// One row's line without its line feed.
bool readRow(const char* data, size_t n, NCAStoreReadAnswer::Row& row)
{
    size_t from = 0;
    // Running to i == n lets the end of the line close the last field as a space would. "5 x41"
    // gives the ranges 0-1 and 2-5. A doubled, leading or trailing space, or an empty line, yields
    // a field of length 0, which readField refuses.
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && data[i] != ' ')
            continue;
        NCAStoreReadAnswer::Field field;
        if (!readField(data + from, i - from, field))
            return false;
        row.push_back(field);
        from = i + 1;
    }
    return true;
}

// Relies on parse having matched the "rows " prefix and found a line feed as the last byte.
bool readRows(const char* data, size_t size, NCAStoreReadAnswer::Answer& answer)
{
    const char* end = data + size;
    const char* line = data + sizeof kRows - 1;
    const char* feed = std::char_traits<char>::find(line, size_t(end - line), '\n');
    int64_t count = 0;
    // The announced count is capped before it sizes the reserve below, so a false count cannot ask
    // for a huge allocation.
    if (feed == nullptr || !readCount(line, size_t(feed - line), count) || size_t(count) > NCAStoreReadAnswer::MaxRows)
        return false;
    std::vector<NCAStoreReadAnswer::Row> rows;
    rows.reserve(size_t(count));
    for (line = feed + 1; line < end; line = feed + 1) {
        feed = std::char_traits<char>::find(line, size_t(end - line), '\n');
        // The + 1 counts the line feed. A line beyond the announced count is refused before it is
        // parsed.
        if (feed == nullptr || size_t(feed - line) + 1 > NCAStoreReadAnswer::MaxRowSize ||
            rows.size() == size_t(count))
            return false;
        NCAStoreReadAnswer::Row row;
        if (!readRow(line, size_t(feed - line), row))
            return false;
        rows.push_back(std::move(row));
    }
    if (rows.size() != size_t(count))
        return false;
    // Every member is set, so an Answer used before keeps nothing of its old content.
    answer.ok = true;
    answer.hasRows = true;
    answer.count = count;
    answer.rows = std::move(rows);
    answer.busy = false;
    answer.reason.clear();
    return true;
}

std::string failure(const char* form, const std::string& reason)
{
    std::string text = reason.empty() ? std::string("unknown failure") : reason.substr(0, NCAStoreReadAnswer::MaxReason);
    for (char& c : text)
        if (isControl(static_cast<unsigned char>(c)))
            c = '?';
    return form + text + '\n';
}
} // namespace

NCAStoreReadAnswer::Field NCAStoreReadAnswer::Field::number(int64_t value)
{
    Field field;
    field.integer = value;
    return field;
}

NCAStoreReadAnswer::Field NCAStoreReadAnswer::Field::bytes(const std::string& value)
{
    Field field;
    field.isText = true;
    field.text = value;
    return field;
}

bool NCAStoreReadAnswer::Field::operator==(const Field& other) const
{
    // Only the member that isText selects is compared; the other one has no say.
    return isText == other.isText && (isText ? text == other.text : integer == other.integer);
}

std::string NCAStoreReadAnswer::ok(int64_t count)
{
    return kOk + std::to_string(count < 0 ? 0 : count > kLargest ? kLargest : count) + '\n';
}

std::string NCAStoreReadAnswer::error(const std::string& reason)
{
    return failure(kError, reason);
}

std::string NCAStoreReadAnswer::busy(const std::string& reason)
{
    return failure(kBusy, reason);
}

bool NCAStoreReadAnswer::rows(const std::vector<Row>& rows, std::string& text)
{
    if (rows.size() > MaxRows)
        return false;
    std::string written = kRows + std::to_string(rows.size()) + '\n';
    for (const Row& row : rows) {
        if (row.empty())
            return false;
        const size_t start = written.size();
        for (size_t i = 0; i < row.size(); ++i) {
            if (i > 0)
                written.push_back(' ');
            const Field& field = row[i];
            if (field.isText) {
                // Checked before the hexadecimal is appended: 2047 bytes take 4095 characters and
                // just fit with the line feed, 2048 would take 4097.
                if (field.text.size() * 2 + 1 > MaxRowSize)
                    return false;
                written.push_back('x');
                for (const char c : field.text) {
                    written.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xf]);
                    written.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
                }
            } else {
                const int64_t clamped = field.integer > kLargest    ? kLargest
                                        : field.integer < -kLargest ? -kLargest
                                                                    : field.integer;
                written += std::to_string(clamped);
            }
            // The + 1 stands for the line feed not yet appended, matching the limit in readRows.
            if (written.size() - start + 1 > MaxRowSize)
                return false;
        }
        written.push_back('\n');
    }
    // The caller's text is replaced only here, so a refusal leaves it as it was.
    text = std::move(written);
    return true;
}

std::string NCAStoreReadAnswer::write(const Answer& answer)
{
    if (!answer.ok)
        return answer.busy ? busy(answer.reason) : error(answer.reason);
    if (!answer.hasRows)
        return ok(answer.count);
    std::string text;
    return rows(answer.rows, text) ? text : std::string();
}

bool NCAStoreReadAnswer::parse(const char* data, size_t size, Answer& answer)
{
    if (data == nullptr || size < 2 || size > MaxSize || data[size - 1] != '\n')
        return false;
    if (startsWith(data, size, kRows, sizeof kRows - 1))
        return readRows(data, size, answer);
    // Rows are dealt with above because they may be far longer than this one-line limit.
    if (size > MaxLineSize)
        return false;
    const size_t okLength = sizeof kOk - 1;
    if (startsWith(data, size, kOk, okLength)) {
        int64_t count = 0;
        // For "ok 42\n" the size is 6, so 6 - 3 - 1 leaves two digits. A second line would fail as
        // a non-digit.
        if (!readCount(data + okLength, size - okLength - 1, count))
            return false;
        answer.ok = true;
        answer.hasRows = false;
        answer.count = count;
        answer.rows.clear();
        answer.busy = false;
        answer.reason.clear();
        return true;
    }
    const bool busy = startsWith(data, size, kBusy, sizeof kBusy - 1);
    if (busy || startsWith(data, size, kError, sizeof kError - 1)) {
        const size_t length = busy ? sizeof kBusy - 1 : sizeof kError - 1;
        const char* text = data + length;
        const size_t n = size - length - 1;
        // The line limit alone is not enough: "busy " is a byte shorter than "error ", so a reason
        // of 241 bytes would still pass it.
        if (n == 0 || n > MaxReason)
            return false;
        // This also refuses a line feed inside the reason, which keeps a failure to one line.
        for (size_t i = 0; i < n; ++i)
            if (isControl(static_cast<unsigned char>(text[i])))
                return false;
        answer.ok = false;
        answer.hasRows = false;
        answer.count = 0;
        answer.rows.clear();
        answer.busy = busy;
        answer.reason.assign(text, n);
        return true;
    }
    return false;
}
