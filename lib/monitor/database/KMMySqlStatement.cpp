#include "KMMySqlStatement.h"

#include "KException.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QElapsedTimer>

#include <mysql.h>

#include <cstring>
#include <vector>

namespace
{
bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

/// The statement with every ":name" outside quotes turned into '?'.
QByteArray positional(const QString& sql, QVector<QString>& names)
{
    QString out;
    out.reserve(sql.size());
    QChar quote;
    for (int i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            out += c;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`')) {
            quote = c;
            out += c;
        } else if (c == QLatin1Char(':') && i + 1 < sql.size() && isNameChar(sql.at(i + 1))) {
            int end = i + 1;
            while (end < sql.size() && isNameChar(sql.at(end)))
                ++end;
            names.append(sql.mid(i, end - i));
            out += QLatin1Char('?');
            i = end - 1;
        } else {
            out += c;
        }
    }
    return out.toUtf8();
}
} // namespace

KMMySqlStatement::KMMySqlStatement(st_mysql* client, const QString& sql) : _sql(sql)
{
    const QByteArray text = positional(sql, _names);
    _values.resize(_names.size());
    _stmt = client ? mysql_stmt_init(client) : nullptr;
    if (!_stmt)
        throw KException(QStringLiteral("KMMySqlStatement: cannot make a statement for: %1").arg(sql));
    if (mysql_stmt_prepare(_stmt, text.constData(), text.size()) != 0) {
        const QString error = QString::fromUtf8(mysql_stmt_error(_stmt));
        mysql_stmt_close(_stmt);
        _stmt = nullptr;
        throw KException(QStringLiteral("QSafeSqlQuery::prepare -> error in query: %1. [%2]").arg(sql, error));
    }
}

KMMySqlStatement::~KMMySqlStatement()
{
    // A statement detached by a closed connection is only freed.
    if (_stmt)
        mysql_stmt_close(_stmt);
}

void KMMySqlStatement::bindValue(const QString& name, const QVariant& value)
{
    for (int i = 0; i < _names.size(); ++i)
        if (_names.at(i) == name)
            _values[i] = value;
}

void KMMySqlStatement::exec()
{
    const int count = _values.size();
    const size_t n = size_t(count);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<QByteArray> bytes(n);
    std::vector<long long> numbers(n);
    std::vector<double> reals(n);
    for (int i = 0; i < count; ++i) {
        MYSQL_BIND& b = binds[size_t(i)];
        std::memset(&b, 0, sizeof(b));
        const QVariant& v = _values.at(i);
        if (v.isNull()) {
            b.buffer_type = MYSQL_TYPE_NULL;
            continue;
        }
        switch (v.type()) {
        case QVariant::Bool:
        case QVariant::Int:
        case QVariant::UInt:
        case QVariant::LongLong:
        case QVariant::ULongLong:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.is_unsigned = v.type() == QVariant::ULongLong || v.type() == QVariant::UInt;
            numbers[size_t(i)] = b.is_unsigned ? (long long)(v.toULongLong()) : v.toLongLong();
            b.buffer = &numbers[size_t(i)];
            break;
        case QVariant::Double:
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            reals[size_t(i)] = v.toDouble();
            b.buffer = &reals[size_t(i)];
            break;
        case QVariant::ByteArray:
            b.buffer_type = MYSQL_TYPE_BLOB;
            bytes[size_t(i)] = v.toByteArray();
            b.buffer = const_cast<char*>(bytes[size_t(i)].constData());
            b.buffer_length = (unsigned long)(bytes[size_t(i)].size());
            break;
        default:
            b.buffer_type = MYSQL_TYPE_STRING;
            bytes[size_t(i)] = v.toString().toUtf8();
            b.buffer = const_cast<char*>(bytes[size_t(i)].constData());
            b.buffer_length = (unsigned long)(bytes[size_t(i)].size());
            break;
        }
    }
    // Logged as the catalogue's other statements are in a debugged process.
    const bool debugged = KSafeSqlQuery::isDebuggedProcess();
    QElapsedTimer timer;
    if (debugged)
        timer.start();
    const bool ok = (count == 0 || mysql_stmt_bind_param(_stmt, binds.data()) == 0) && mysql_stmt_execute(_stmt) == 0;
    if (debugged) {
        KSafeSqlQuery::logStatement(_sql, int(timer.elapsed()));
        qDebug("%s", qUtf8Printable(QStringLiteral("KSafeSqlQuery: %1").arg(_sql)));
    }
    if (!ok)
        throw KException(QStringLiteral("QSafeSqlQuery::exec -> error in query: %1. [%2]")
                             .arg(_sql, QString::fromUtf8(mysql_stmt_error(_stmt))));
}

bool KMMySqlStatement::execFirstRow(QVector<qint64>& row)
{
    exec();
    const unsigned columns = mysql_stmt_field_count(_stmt);
    const size_t n = size_t(columns);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<long long> values(n, 0);
    std::vector<my_bool> nulls(n, 0);
    std::vector<my_bool> errors(n, 0);
    for (size_t i = 0; i < n; ++i) {
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof(b));
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &values[i];
        b.is_null = &nulls[i];
        b.error = &errors[i];
    }
    // The rows are on their way already: storing them costs no round trip.
    if ((n > 0 && mysql_stmt_bind_result(_stmt, binds.data()) != 0) || mysql_stmt_store_result(_stmt) != 0) {
        const QString error = QString::fromUtf8(mysql_stmt_error(_stmt));
        mysql_stmt_free_result(_stmt);
        throw KException(QStringLiteral("QSafeSqlQuery::exec -> error in query: %1. [%2]").arg(_sql, error));
    }
    const int fetched = n > 0 ? mysql_stmt_fetch(_stmt) : MYSQL_NO_DATA;
    mysql_stmt_free_result(_stmt);
    if (fetched == 1)
        throw KException(QStringLiteral("QSafeSqlQuery::exec -> error in query: %1. [%2]")
                             .arg(_sql, QString::fromUtf8(mysql_stmt_error(_stmt))));
    if (fetched == MYSQL_NO_DATA)
        return false;
    row.resize(int(columns));
    for (size_t i = 0; i < n; ++i)
        row[int(i)] = nulls[i] ? 0 : qint64(values[i]);
    return true;
}

QVariant KMMySqlStatement::lastInsertId() const
{
    return QVariant(qulonglong(mysql_stmt_insert_id(_stmt)));
}

bool KMMySqlStatement::livesOn(const st_mysql* client) const
{
    return _stmt && _stmt->mysql == client;
}
