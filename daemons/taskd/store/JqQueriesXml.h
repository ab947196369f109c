#ifndef JQQUERIESXML_H
#define JQQUERIESXML_H

#include <QtCore/QString>

/// The job store's statement catalogue in the SQLite dialect: one <KDb>
/// document of <statement name sql> elements.
extern const char* const jqSqliteQueriesXml;
/// The statements whose MySQL text differs, and the MySQL-only heartbeat
/// statements: bare <statement> elements without a root.
extern const char* const jqMysqlQueriesXmlDiff;

/// The MySQL catalogue: the SQLite document with the MySQL statements put in
/// before its closing tag, so that they come later and win over their
/// SQLite namesakes.
QString jqCreateMysqlQueriesXml(const QString& sqliteXml, const QString& mysqlXml);

#endif // JQQUERIESXML_H
