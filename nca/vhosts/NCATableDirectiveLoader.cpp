#include "NCATableDirectiveLoader.h"

#include "KDbConnection.h"
#include "KException.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

QString NCATableDirectiveLoader::tableName(DirectiveType type)
{
    switch (type) {
    case KOVO_DAEMONS:
        return QStringLiteral("NCA_KOVO_DAEMONS_DIRECTIVES");
    case KOVO_EXTENSIONS:
        return QStringLiteral("NCA_KOVO_EXTENSIONS_DIRECTIVES");
    case PHP_EXTENSIONS:
        return QStringLiteral("NCA_PHP_EXTENSIONS_DIRECTIVES");
    case KOVO_COMMON:
        break;
    }
    return QStringLiteral("NCA_KOVO_COMMON_DIRECTIVES");
}

NCADirectiveLoader::Directive NCATableDirectiveLoader::loadDirective(KDbConnectionPtr conn, const QString& name,
                                                                     DirectiveType type, const QString& iniSection,
                                                                     const QString& phpVersion) const
{
    QString statement = QStringLiteral("select * from %1 where NAME=:NAME").arg(tableName(type));
    if (!iniSection.isEmpty())
        statement += QStringLiteral(" AND INI_SECTION=:INI_SECTION");
    const bool byVersion = type == PHP_EXTENSIONS && !phpVersion.isEmpty();
    if (byVersion)
        statement += QStringLiteral(" AND PHP_VERSION=:PHP_VERSION");

    QSqlQuery query(conn->getDatabase());
    query.setForwardOnly(true);
    if (!query.prepare(statement))
        throw KException(QStringLiteral("Prepared query failed: %1. %2").arg(statement, query.lastError().text()));
    query.bindValue(QStringLiteral(":NAME"), name);
    if (!iniSection.isEmpty())
        query.bindValue(QStringLiteral(":INI_SECTION"), iniSection);
    if (byVersion)
        query.bindValue(QStringLiteral(":PHP_VERSION"), phpVersion);
    if (!query.exec())
        throw KException(QStringLiteral("Query execution failed: %1. %2").arg(statement, query.lastError().text()));

    Directive directive;
    if (query.next()) {
        const QSqlRecord row = query.record();
        directive.name = row.value(QStringLiteral("NAME")).toString();
        directive.diskValue = row.value(QStringLiteral("DISK_VALUE")).toString();
        directive.memoryValue = row.value(QStringLiteral("MEMORY_VALUE")).toString();
    }
    return directive;
}
