#include "RowStream.h"

#include "KFileUtils.h"

#include <cstring>

namespace DaemonFiles
{
namespace RowStream
{
namespace
{
const int FlushAt = 64 * 1024;
/// A value's bytes are kept as they come, a piece at a time: a length that
/// lies costs nothing before its bytes arrive.
const quint32 Piece = 64 * 1024;

quint32 u32Of(const char* bytes)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | uchar(bytes[i]);
    return value;
}

void appendU32(QByteArray* into, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        into->append(char((value >> (8 * i)) & 0xff));
}

/// Reads from a byte array, for the request.
class Bytes
{
public:
    explicit Bytes(const QByteArray& bytes) : _bytes(bytes) {}
    bool u32(quint32* value)
    {
        if (_bytes.size() - _at < 4)
            return false;
        *value = u32Of(_bytes.constData() + _at);
        _at += 4;
        return true;
    }
    bool name(QByteArray* name)
    {
        quint32 length = 0;
        if (!u32(&length) || length > MaxName || quint32(_bytes.size() - _at) < length)
            return false;
        *name = _bytes.mid(_at, int(length));
        _at += int(length);
        return true;
    }
    bool atEnd() const { return _at == _bytes.size(); }

private:
    const QByteArray& _bytes;
    int _at = 0;
};

/// The stream's reader over a source.
class Parser
{
public:
    Parser(const Source& source, Failure* failure) : _source(source), _failure(failure) {}

    bool byte(char* value) { return _source(value, 1) || cut(); }
    bool u32(quint32* value)
    {
        char bytes[4];
        if (!_source(bytes, 4))
            return cut();
        *value = u32Of(bytes);
        return true;
    }
    bool u64(quint64* value)
    {
        char bytes[8];
        if (!_source(bytes, 8))
            return cut();
        quint64 n = 0;
        for (int i = 7; i >= 0; --i)
            n = (n << 8) | uchar(bytes[i]);
        *value = n;
        return true;
    }
    /// `length` bytes, at most `limit`.
    bool bytes(quint32 limit, QByteArray* into, const char* what)
    {
        quint32 length = 0;
        if (!u32(&length))
            return false;
        if (length > limit)
            return outOfForm(QByteArray(what) + " of " + QByteArray::number(length) + " bytes, beyond " +
                             QByteArray::number(limit));
        into->clear();
        while (quint32(into->size()) < length) {
            const quint32 more = qMin(Piece, length - quint32(into->size()));
            const int at = into->size();
            into->resize(at + int(more));
            if (!_source(into->data() + at, more))
                return cut();
        }
        return true;
    }
    bool outOfForm(const QByteArray& why)
    {
        _outcome = OutOfForm;
        _failure->reason = why;
        return false;
    }
    bool cut()
    {
        if (_outcome != OutOfForm)
            _outcome = Cut;
        return false;
    }
    Outcome outcome() const { return _outcome; }
    void set(Outcome outcome) { _outcome = outcome; }

private:
    const Source& _source;
    Failure* _failure;
    Outcome _outcome = Cut;
};

/// What the reader said, made fit for a line: printable ASCII, cut short.
QByteArray printable(const QByteArray& text)
{
    QByteArray shown;
    for (const char byte : text.left(MaxReason))
        shown += byte >= 0x20 && byte < 0x7f ? byte : '?';
    return shown;
}
} // namespace

QByteArray encodeRequest(const QList<Table>& tables)
{
    QByteArray bytes;
    appendU32(&bytes, quint32(tables.size()));
    for (const Table& table : tables) {
        appendU32(&bytes, quint32(table.name.size()));
        bytes += table.name;
        appendU32(&bytes, quint32(table.columns.size()));
        for (const QByteArray& column : table.columns) {
            appendU32(&bytes, quint32(column.size()));
            bytes += column;
        }
    }
    return bytes;
}

bool decodeRequest(const QByteArray& bytes, QList<Table>* tables)
{
    Bytes in(bytes);
    quint32 count = 0;
    if (!in.u32(&count) || count > MaxExtras)
        return false;
    tables->clear();
    for (quint32 i = 0; i < count; ++i) {
        Table table;
        quint32 columns = 0;
        if (!in.name(&table.name) || !in.u32(&columns) || columns > 32767)
            return false;
        for (quint32 c = 0; c < columns; ++c) {
            QByteArray column;
            if (!in.name(&column))
                return false;
            table.columns << column;
        }
        *tables << table;
    }
    return in.atEnd();
}

void Writer::put(const char* data, size_t size)
{
    // A large value goes out as it is, not copied into the buffer first:
    // the reader's memory is limited.
    if (size >= size_t(FlushAt)) {
        _ok = flush() && KFileUtils::writeFully(_fd, data, size);
        return;
    }
    _buffer.append(data, int(size));
    if (_buffer.size() >= FlushAt)
        flush();
}

void Writer::u32(quint32 value)
{
    char bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xff);
    put(bytes, 4);
}

void Writer::present(const std::vector<quint32>& columns)
{
    put('H');
    u32(quint32(columns.size()));
    for (const quint32 column : columns)
        u32(column);
}

void Writer::integer(qint64 value)
{
    put('i');
    const quint64 bits = quint64(value);
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = char((bits >> (8 * i)) & 0xff);
    put(bytes, 8);
}

void Writer::real(double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    put('f');
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = char((bits >> (8 * i)) & 0xff);
    put(bytes, 8);
}

void Writer::bytes(char type, const char* data, quint32 size)
{
    put(type);
    u32(size);
    if (size > 0)
        put(data, size);
}

void Writer::extras(quint32 count)
{
    put('X');
    u32(count);
}

void Writer::extra(char kind, const QByteArray& name, const QByteArray& sql)
{
    put(kind);
    u32(quint32(name.size()));
    put(name.constData(), size_t(name.size()));
    u32(quint32(sql.size()));
    put(sql.constData(), size_t(sql.size()));
}

void Writer::fail(char kind, const QByteArray& reason)
{
    const QByteArray said = reason.left(MaxReason);
    put('F');
    put(kind);
    u32(quint32(said.size()));
    put(said.constData(), size_t(said.size()));
}

bool Writer::flush()
{
    _ok = _ok && KFileUtils::writeFully(_fd, _buffer.constData(), size_t(_buffer.size()));
    _buffer.clear();
    return _ok;
}

Outcome read(const Source& source, const std::vector<int>& columnCounts, Sink& sink, Failure* failure)
{
    Parser in(source, failure);
    const auto failed = [&]() {
        char kind = 0;
        QByteArray reason;
        if (!in.byte(&kind) || !in.bytes(quint32(MaxReason), &reason, "a reason"))
            return in.outcome();
        if (kind != 'n' && kind != 'b' && kind != 'd' && kind != 'o') {
            in.outOfForm("a failure of kind " + QByteArray::number(uchar(kind)));
            return in.outcome();
        }
        failure->kind = kind;
        failure->reason = printable(reason);
        return Failed;
    };
    char magic[4];
    if (!source(magic, 4))
        return Cut;
    if (std::memcmp(magic, "KTB1", 4) != 0) {
        failure->reason = "no stream of rows";
        return OutOfForm;
    }
    std::vector<int> columns;
    std::vector<Value> values;
    for (size_t table = 0; table < columnCounts.size(); ++table) {
        char tag = 0;
        if (!in.byte(&tag))
            return in.outcome();
        if (tag == 'F')
            return failed();
        if (tag == 'N') {
            if (!sink.table(int(table), false, {}))
                return Stopped;
            continue;
        }
        if (tag != 'H') {
            in.outOfForm("a table's mark " + QByteArray::number(uchar(tag)));
            return in.outcome();
        }
        quint32 count = 0;
        if (!in.u32(&count))
            return in.outcome();
        if (count > quint32(columnCounts[table])) {
            in.outOfForm(QByteArray::number(count) + " columns of " + QByteArray::number(columnCounts[table]));
            return in.outcome();
        }
        columns.assign(count, 0);
        for (quint32 c = 0; c < count; ++c) {
            quint32 column = 0;
            if (!in.u32(&column))
                return in.outcome();
            if (column >= quint32(columnCounts[table]) || (c > 0 && int(column) <= columns[c - 1])) {
                in.outOfForm("a column " + QByteArray::number(column) + " out of order or range");
                return in.outcome();
            }
            columns[c] = int(column);
        }
        if (!sink.table(int(table), true, columns))
            return Stopped;
        values.resize(count);
        for (;;) {
            if (!in.byte(&tag))
                return in.outcome();
            if (tag == 'E')
                break;
            if (tag == 'F')
                return failed();
            if (tag != 'R') {
                in.outOfForm("a row's mark " + QByteArray::number(uchar(tag)));
                return in.outcome();
            }
            for (Value& value : values) {
                if (!in.byte(&value.type))
                    return in.outcome();
                quint64 bits = 0;
                switch (value.type) {
                case 'n':
                    break;
                case 'i':
                    if (!in.u64(&bits))
                        return in.outcome();
                    value.integer = qint64(bits);
                    break;
                case 'f':
                    if (!in.u64(&bits))
                        return in.outcome();
                    std::memcpy(&value.real, &bits, sizeof bits);
                    break;
                case 't':
                case 'b':
                    if (!in.bytes(MaxValue, &value.bytes, "a value"))
                        return in.outcome();
                    break;
                default:
                    in.outOfForm("a value of type " + QByteArray::number(uchar(value.type)));
                    return in.outcome();
                }
            }
            if (!sink.row(values))
                return Stopped;
        }
        if (!sink.tableEnd())
            return Stopped;
    }
    char tag = 0;
    if (!in.byte(&tag))
        return in.outcome();
    if (tag == 'F')
        return failed();
    if (tag != 'X') {
        in.outOfForm("the list's mark " + QByteArray::number(uchar(tag)));
        return in.outcome();
    }
    quint32 extras = 0;
    if (!in.u32(&extras))
        return in.outcome();
    if (extras > MaxExtras) {
        in.outOfForm(QByteArray::number(extras) + " more names, beyond " + QByteArray::number(MaxExtras));
        return in.outcome();
    }
    QByteArray name;
    QByteArray sql;
    for (quint32 i = 0; i < extras; ++i) {
        char kind = 0;
        if (!in.byte(&kind) || !in.bytes(MaxName, &name, "a name") || !in.bytes(MaxSql, &sql, "a statement"))
            return in.outcome();
        if (kind != 't' && kind != 'v' && kind != 'i' && kind != 'r') {
            in.outOfForm("a name of kind " + QByteArray::number(uchar(kind)));
            return in.outcome();
        }
        sink.extra(kind, name, sql);
    }
    if (!in.byte(&tag))
        return in.outcome();
    if (tag == 'F')
        return failed();
    if (tag != 'Z') {
        in.outOfForm("the end's mark " + QByteArray::number(uchar(tag)));
        return in.outcome();
    }
    return Whole;
}
} // namespace RowStream
} // namespace DaemonFiles
