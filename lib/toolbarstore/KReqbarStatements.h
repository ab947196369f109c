#ifndef KREQBARSTATEMENTS_H
#define KREQBARSTATEMENTS_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <initializer_list>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

/// The statements the toolbar store runs on its database connection, each
/// prepared on its first use and kept while the connection lasts: every
/// request's write runs the same dozen statements, and preparing one costs
/// more than running it. A statement is found again by the address of its
/// text, a string literal (hashing the text at every run cost more than
/// binding its values). Values bind as the Qt SQLite driver binds them
/// (byte arrays as blobs, texts as text, null values as NULL).
class KReqbarStatements
{
public:
    /// A value to bind: a null byte array or text binds as NULL, other byte
    /// arrays as blobs, texts as UTF-8 text, integers and doubles as numbers.
    class Value
    {
    public:
        enum Kind { Null, Integer, Real, Text, Blob };

        Value(const QByteArray& bytes) : _kind(bytes.isNull() ? Null : Blob), _bytes(bytes) {}
        Value(const QString& text) : _kind(text.isNull() ? Null : Text), _bytes(text.toUtf8()) {}
        template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
        Value(T number) : _kind(Integer), _integer(qint64(number))
        {
        }
        Value(double number) : _kind(Real), _real(number) {}
        /// Text already in UTF-8.
        static Value utf8(const QByteArray& bytes)
        {
            Value v(bytes);
            v._kind = Text;
            return v;
        }

        Kind kind() const { return _kind; }
        const QByteArray& bytes() const { return _bytes; }
        qint64 integer() const { return _integer; }
        double real() const { return _real; }

    private:
        Kind _kind;
        QByteArray _bytes;
        qint64 _integer = 0;
        double _real = 0;
    };
    typedef std::initializer_list<Value> Values;

    KReqbarStatements() = default;
    ~KReqbarStatements();
    KReqbarStatements(const KReqbarStatements&) = delete;
    KReqbarStatements& operator=(const KReqbarStatements&) = delete;

    /// The connection the statements run on; another one than before drops
    /// the statements kept for the old one.
    void use(sqlite3* db);
    /// Finalizes the kept statements; to be called before their connection closes.
    void clear();
    /// Whether a connection is set (and not cleared since).
    bool isInUse() const { return _db != nullptr; }

    /// Runs `sql` (a string literal: its address names the statement) with
    /// `values` bound in order; true when it gave a row, whose first column
    /// lands in `first` when given. Throws `KException` ("Cannot write the
    /// toolbar's <what>: ...") when it fails.
    bool run(const char* sql, Values values, const char* what, qint64* first = nullptr);
    /// The first column of every row of `sql`, as bytes.
    QList<QByteArray> firstColumn(const char* sql, const char* what);
    /// The row id of the last insert on the connection.
    qint64 lastInsertId() const;

private:
    sqlite3_stmt* statement(const char* sql, const char* what);
    [[noreturn]] void fail(sqlite3_stmt* statement, const char* what) const;

    sqlite3* _db = nullptr;
    QHash<const char*, sqlite3_stmt*> _statements;
};

#endif // KREQBARSTATEMENTS_H
