#ifndef PAGECACHEAPPRULES_H
#define PAGECACHEAPPRULES_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QString>

/// Writes pagecache_rules.xml from the configuration tables
/// NCA_PAGECACHE_RULES, NCA_PAGECACHE_RESPONSE_CODES and
/// NCA_PAGECACHE_RESPONSE_HEADERS. Keeps no state and takes no lock: two
/// writers must not run at once.
class PageCacheAppRules
{
public:
    /// The whole rules document; empty (with an ERROR line) when the tables
    /// cannot be read. installDir is not used.
    static QString generateRulesXmlFromDb(KDbConnectionPtr connection, const QString& installDir,
                                          KDebug::StreamId log);
    /// Writes <installDir>/etc/pagecache_rules.xml.new, flushes it to disk and
    /// renames it over pagecache_rules.xml, so a reader sees the old file or
    /// the whole new one. Returns the ".new" path; empty when it could not be
    /// opened or the tables could not be read (the old file stays). Throws
    /// KException when the rename keeps failing (the old file stays too).
    static QString writeRulesXmlFileFromDb(KDbConnectionPtr connection, const QString& installDir,
                                           KDebug::StreamId log);
};

#endif // PAGECACHEAPPRULES_H
