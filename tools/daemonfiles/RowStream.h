#ifndef DAEMONFILES_ROWSTREAM_H
#define DAEMONFILES_ROWSTREAM_H

// What the reader of another user's database hands root over a pipe: the
// rows of the tables root asked for, as typed values, and the names of what
// else the file holds. Root parses nothing else of that user's, so this
// reader is strict and bounded: every length is checked against its limit
// before a byte is kept, and anything out of form ends the read.
//
// The stream (integers little-endian, u32 lengths):
//   "KTB1"                        first, before the reader does anything
//   then for each table asked, in the order asked:
//     'N'                         the file has no such table
//     'H' u32 k, k × u32 column   the file has it, with these of the columns
//                                 asked (indexes into them, increasing)
//       'R' k × value             a row, its values in that order
//       'E'                       the table's end
//   'X' u32 n, n × (u8 kind, u32 length, name, u32 length, sql)
//                                 what the file holds besides (kind: 't'
//                                 table, 'v' view, 'i' index, 'r' trigger)
//   'Z'                           the whole read: its lock is held
// or at any point 'F' u8 kind u32 length reason (kind: 'n' no database,
// 'b' held locked, 'd' damaged, 'o' anything else), the last thing said.
// A value: 'n' null, 'i' int64, 'f' double (8 bytes each), 't' text or 'b'
// blob (u32 length, bytes).

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <cstdint>
#include <functional>
#include <vector>

namespace DaemonFiles
{
namespace RowStream
{
/// The limits, as the reader checks them.
const quint32 MaxValue = 256u << 20;
const quint32 MaxName = 4096;
const quint32 MaxSql = 1u << 20;
const quint32 MaxExtras = 100000;
const int MaxReason = 240;

/// What root asks of one table: its name and columns, from the installation's
/// schema.
struct Table
{
    QByteArray name;
    QList<QByteArray> columns;
};

/// The request itself goes to the reader in the same form, from root:
///   u32 tables, each: u32 length, name, u32 columns, each u32 length, name.
QByteArray encodeRequest(const QList<Table>& tables);
/// The request back, or false when it is out of form.
bool decodeRequest(const QByteArray& bytes, QList<Table>* tables);

struct Value
{
    char type = 'n';
    qint64 integer = 0;
    double real = 0;
    QByteArray bytes;
};

/// Why the reader could not read, as it said it.
struct Failure
{
    char kind = 'o';
    QByteArray reason;
};

/// The writer's side, buffered onto a descriptor.
class Writer
{
public:
    explicit Writer(int fd) : _fd(fd) {}
    ~Writer() { flush(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void magic() { put("KTB1", 4); }
    void absent() { put('N'); }
    void present(const std::vector<quint32>& columns);
    void rowStart() { put('R'); }
    void null() { put('n'); }
    void integer(qint64 value);
    void real(double value);
    void text(const char* data, quint32 size) { bytes('t', data, size); }
    void blob(const char* data, quint32 size) { bytes('b', data, size); }
    void tableEnd() { put('E'); }
    void extras(quint32 count);
    void extra(char kind, const QByteArray& name, const QByteArray& sql);
    void done() { put('Z'); }
    void fail(char kind, const QByteArray& reason);
    /// Whether every byte so far was written.
    bool flush();

private:
    void put(char byte) { put(&byte, 1); }
    void put(const char* data, size_t size);
    void u32(quint32 value);
    void bytes(char type, const char* data, quint32 size);

    int _fd;
    QByteArray _buffer;
    bool _ok = true;
};

/// Where the reader's bytes come from: fills `into` with exactly `size`
/// bytes, or false (the end, a time-out, an error).
using Source = std::function<bool(char* into, size_t size)>;

/// What is done with what was read; each returns false to stop the read.
class Sink
{
public:
    virtual ~Sink() = default;
    /// Table `index` of the request: there, with those columns, or not.
    virtual bool table(int index, bool present, const std::vector<int>& columns) = 0;
    virtual bool row(const std::vector<Value>& values) = 0;
    virtual bool tableEnd() = 0;
    virtual void extra(char kind, const QByteArray& name, const QByteArray& sql) = 0;
};

enum Outcome
{
    /// 'Z': every table read whole.
    Whole,
    /// 'F': the reader said why not (`failure`).
    Failed,
    /// The sink stopped it.
    Stopped,
    /// No more bytes before the end (the reader died, or ran out of time).
    Cut,
    /// Bytes out of form (`failure.reason` says which).
    OutOfForm
};

/// Reads the stream for a request of tables with `columnCounts` columns each.
Outcome read(const Source& source, const std::vector<int>& columnCounts, Sink& sink, Failure* failure);
} // namespace RowStream
} // namespace DaemonFiles

#endif // DAEMONFILES_ROWSTREAM_H
