#include "TestSqlScript.h"

#include "TestInstallation.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <QtCore/QAtomicInt>
#include <functional>

bool TestSqlScript::run(QSqlDatabase& db, const QString& scriptPath, QString* error)
{
    QFile file(scriptPath);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1").arg(scriptPath);
        return false;
    }
    QString statement;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("--")))
            continue;
        // "SOURCE file;" runs another script, named relative to this one's directory.
        if (statement.isEmpty() && line.startsWith(QLatin1String("SOURCE "), Qt::CaseInsensitive) &&
            line.endsWith(QLatin1Char(';'))) {
            const QString included = line.mid(7, line.size() - 8).trimmed();
            if (!run(db, QFileInfo(scriptPath).dir().filePath(included), error))
                return false;
            continue;
        }
        statement += line + QLatin1Char('\n');
        if (!line.endsWith(QLatin1Char(';')))
            continue;
        QSqlQuery query(db);
        if (!query.exec(statement)) {
            if (error)
                *error = statement + QLatin1String(": ") + query.lastError().text();
            return false;
        }
        statement.clear();
    }
    return true;
}

QString TestSqlScript::refusingTrigger(bool sqlite, const QString& name, const QString& event, const QString& table,
                                       const QString& message)
{
    const QString text = sqlite ? QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON %3 WHEN EXISTS (SELECT 1 FROM REFUSALS) "
                                                 "BEGIN SELECT RAISE(ABORT, '%4'); END")
                                : QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON %3 FOR EACH ROW BEGIN IF EXISTS "
                                                 "(SELECT 1 FROM REFUSALS) THEN SIGNAL SQLSTATE '45000' SET "
                                                 "MESSAGE_TEXT = '%4'; END IF; END");
    return text.arg(name, event, table, message);
}

QString TestSqlScript::supportFile(const QString& relative)
{
    return TestInstallation::sourceDir() + QStringLiteral("/tests/support/") + relative;
}

QString TestSqlScript::shippedScript(const QString& name)
{
    return TestInstallation::sourceDir() + QStringLiteral("/dist/share/") + name;
}

QStringList TestSqlScript::clusterScripts()
{
    return {QStringLiteral("nca_mysql_create_schema.sql"),          QStringLiteral("monitor_mysql_create_database.sql"),
            QStringLiteral("jobqueue_mysql_create_database.sql"),   QStringLiteral("deployment_mysql_create_database.sql"),
            QStringLiteral("statistics_mysql_create_database.sql"), QStringLiteral("urlscope_mysql_create_database.sql"),
            QStringLiteral("gui_mysql_create_database.sql"),        QStringLiteral("reqbar_mysql_create_database.sql")};
}

bool TestSqlScript::runClusterSchema(QSqlDatabase& db, QString* error)
{
    for (const QString& script : clusterScripts())
        if (!run(db, shippedScript(script), error)) {
            if (error)
                *error = script + QStringLiteral(": ") + *error;
            return false;
        }
    return true;
}

namespace
{
bool withSqliteFile(const QString& file, const std::function<bool(QSqlDatabase&)>& work)
{
    static QAtomicInt counter;
    const QString name = QStringLiteral("test-sql-script-%1").arg(counter.fetchAndAddOrdered(1));
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        ok = db.open() && work(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}
} // namespace

bool TestSqlScript::runOnSqliteFile(const QString& file, const QString& scriptPath, QString* error)
{
    return withSqliteFile(file, [&](QSqlDatabase& db) { return run(db, scriptPath, error); });
}

bool TestSqlScript::execOnSqliteFile(const QString& file, const QString& statement, QString* error)
{
    return withSqliteFile(file, [&](QSqlDatabase& db) {
        QSqlQuery query(db);
        if (query.exec(statement))
            return true;
        if (error)
            *error = query.lastError().text();
        return false;
    });
}

QList<QStringList> TestSqlScript::rowsOfSqliteFile(const QString& file, const QString& select)
{
    QList<QStringList> out;
    withSqliteFile(file, [&](QSqlDatabase& db) {
        out = rows(db, select);
        return true;
    });
    return out;
}

QList<QStringList> TestSqlScript::rows(const QSqlDatabase& db, const QString& select)
{
    QList<QStringList> out;
    QSqlQuery query(db);
    if (!query.exec(select))
        return out;
    while (query.next()) {
        QStringList fields;
        for (int i = 0; i < query.record().count(); ++i)
            fields << (query.value(i).isNull() ? QStringLiteral("NULL") : query.value(i).toString());
        out << fields;
    }
    return out;
}

QStringList TestSqlScript::row(std::initializer_list<const char*> fields)
{
    QStringList out;
    for (const char* field : fields)
        out << QString::fromUtf8(field);
    return out;
}
