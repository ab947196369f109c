#ifndef NCASTOREREADANSWER_H
#define NCASTOREREADANSWER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// What the store reader hands back on its pipe, and nothing after it:
/// - "ok <count>\n", exit status 0: a count;
/// - "rows <n>\n" and n row lines, exit status 0: rows (a request that reads
///   them); a row line is one or more fields, one space between two, each a
///   count's form with an optional minus ("-12") or a text as "x" and its
///   bytes in lower-case hexadecimal ("x" alone: the empty text); at most
///   MaxRows rows of at most MaxRowSize bytes each, line feed included;
/// - "error <reason>\n", exit status 1: the request could not be made;
/// - "busy <reason>\n", exit status 1: the database stayed locked by another
///   connection for the whole of the reader's wait (a later attempt may go
///   through).
/// A count has 1 to 18 decimal digits, no sign and no leading zero; a reason
/// 1 to MaxReason bytes, none of them a control character. The reader has
/// read a file another user wrote, so its answer is still that user's
/// influence: the node agent takes typed values of a bounded size from it,
/// and nothing else.
namespace NCAStoreReadAnswer
{
const size_t MaxReason = 240;
const size_t MaxRows = 1000;
const size_t MaxRowSize = 4096;
/// The longest answer of one line.
const size_t MaxLineSize = 6 + MaxReason + 1;
/// The longest answer the form allows: the rows' first line and every row.
const size_t MaxSize = 5 + 4 + 1 + MaxRows * MaxRowSize;
const int ExitOk = 0;
const int ExitError = 1;

/// One field of a row: a whole number or a text (bytes).
struct Field
{
    bool isText = false;
    int64_t integer = 0;
    std::string text;

    static Field number(int64_t value);
    static Field bytes(const std::string& value);
    bool operator==(const Field& other) const;
};
using Row = std::vector<Field>;

struct Answer
{
    /// A count or rows; else a failure with its reason.
    bool ok = false;
    /// An answer of rows; `count` is then their number.
    bool hasRows = false;
    int64_t count = 0;
    std::vector<Row> rows;
    /// A failure another attempt may mend (the database was locked).
    bool busy = false;
    std::string reason;
};

/// The answer for a count (a negative one reads 0, one of more than 18
/// digits the largest of 18).
std::string ok(int64_t count);
/// The answer for a failure: control characters become '?', the text is cut
/// at MaxReason bytes, an empty one becomes "unknown failure".
std::string error(const std::string& reason);
/// The same for a database that stayed locked.
std::string busy(const std::string& reason);
/// The answer for rows, in `text`; false when they do not fit the form (more
/// than MaxRows, a row without a field or longer than MaxRowSize). A number
/// beyond 18 digits reads as the largest of 18 of its sign.
bool rows(const std::vector<Row>& rows, std::string& text);
/// The answer's text, as the reader writes it (rows that do not fit give an
/// empty text).
std::string write(const Answer& answer);
/// Reads an answer of exactly that form; false, with `answer` untouched, for
/// anything else.
bool parse(const char* data, size_t size, Answer& answer);
} // namespace NCAStoreReadAnswer

#endif // NCASTOREREADANSWER_H
