#include "KCTDumperTextFile.h"

#include "KCTFunction.h"
#include "KCTNode.h"
#include "KCTSql.h"
#include "KException.h"

#include <QtCore/QAtomicInteger>
#include <QtCore/QFile>
#include <QtCore/QTextStream>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace
{
QAtomicInteger<quint32> connectionCounter;
} // namespace

KCTDumperTextFile::KCTDumperTextFile(const QString& outputFile)
    : _outputFile(outputFile), _fp(std::make_unique<QFile>(outputFile)), _buffer(std::make_unique<QString>())
{
    _stream = std::make_unique<QTextStream>(_buffer.get());
    if (!_fp->open(QIODevice::ReadWrite | QIODevice::Truncate))
        throw KException(QStringLiteral("Failed to open output file: %1. %2").arg(outputFile, _fp->errorString()));
}

KCTDumperTextFile::~KCTDumperTextFile() = default;

void KCTDumperTextFile::dump(const QString& dbPath) const
{
    // A connection of its own, read-only: a missing file is an error rather
    // than a new empty database, and writers elsewhere in the process keep
    // theirs.
    const QString name = QStringLiteral("KCTDumperTextFile-%1").arg(connectionCounter.fetchAndAddRelaxed(1));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dbPath);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        try {
            if (!db.open())
                throw KException(QStringLiteral("Cannot open trace database %1: %2").arg(dbPath, db.lastError().text()));
            render(db);
        } catch (...) {
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
            _buffer->clear();
            throw;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);

    _stream->flush();
    const QByteArray bytes = _buffer->toLocal8Bit();
    _buffer->clear();
    if (_fp->write(bytes) != bytes.size() || !_fp->flush())
        throw KException(QStringLiteral("Failed to write output file: %1. %2").arg(_outputFile, _fp->errorString()));
}

void KCTDumperTextFile::render(const QSqlDatabase& db) const
{
    QSqlQuery root(db);
    KCTSql::prepare(root, QStringLiteral("select ID from CT_NODES where NODE_TYPE=:NODE_TYPE LIMIT 1"));
    root.bindValue(QStringLiteral(":NODE_TYPE"), 0);
    KCTSql::exec(root);
    if (root.next())
        dumpNode(root.value(0).toLongLong(), db, 0);
    *_stream << "\n\nFunctions: \n\n";
    dumpFunctionTable(db);
}

void KCTDumperTextFile::dumpNode(qint64 id, const QSqlDatabase& db, int depth) const
{
    addIndent(depth, *_stream);
    QList<qint64> children;
    KCTNode::toString(id, db, *_stream, children);
    for (qint64 child : children)
        dumpNode(child, db, depth + 1);
}

void KCTDumperTextFile::dumpFunctionTable(const QSqlDatabase& db) const
{
    QSqlQuery all(db);
    KCTSql::prepare(all, QStringLiteral("select ID from CT_FUNCTIONS_TABLE"));
    KCTSql::exec(all);
    while (all.next()) {
        KCTFunction::toString(all.value(0).toLongLong(), db, *_stream, false);
        *_stream << "\n";
    }
}

void KCTDumperTextFile::addIndent(int depth, QTextStream& out) const
{
    out << "\n" << QString(2 * depth, QLatin1Char(' '));
}
