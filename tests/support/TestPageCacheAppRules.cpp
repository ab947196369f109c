/*
 * Builds the page cache rules document from the database and puts it under the install directory,
 * while registered as the process's rules writer from construction to destruction. Writing calls
 * the generator first, so a database error there leaves the present file untouched.
 */
#include "TestPageCacheAppRules.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QFile>

TestPageCacheAppRules::TestPageCacheAppRules()
{
    NCAPageCacheRules::install(this);
}

TestPageCacheAppRules::~TestPageCacheAppRules()
{
    // Takes the pointer back out before the object it refers to is gone.
    NCAPageCacheRules::install(nullptr);
}

QString TestPageCacheAppRules::generateRulesXmlFromDb(KDbConnectionPtr connection, const QString&, KDebug::StreamId log)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("select RULE_ID, APP_ID, NAME, META_XML from NCA_PAGECACHE_RULES"));
    query.execWithRetries(log, 10);
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><cache_settings><dont_cache/><cache>");
    // The index 3 is META_XML's position in the select above; the two must change together.
    while (query.next())
        text += query.value(3).toString();
    return text + QStringLiteral("</cache></cache_settings>");
}

QString TestPageCacheAppRules::writeRulesXmlFileFromDb(KDbConnectionPtr connection, const QString& installDir,
                                                       KDebug::StreamId log)
{
    // Counted before anything can fail, so unsuccessful calls are included.
    ++writes;
    const QString text = generateRulesXmlFromDb(connection, installDir, log);
    const QString target = installDir + QStringLiteral("/etc/pagecache_rules.xml");
    const QString temporary = target + QStringLiteral(".new");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(text.toUtf8());
    file.close();
    // QFile::rename does not overwrite an existing file, so the old one has to go first.
    QFile::remove(target);
    if (!QFile::rename(temporary, target))
        throw KException(QStringLiteral("Unable to put %1 in place").arg(target));
    return temporary;
}
