#ifndef NCAPAGECACHERULES_H
#define NCAPAGECACHERULES_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QString>

/// The page cache's rules writer as the node agent uses it: the rules file's
/// text built from the database, and the file written into <install>/etc.
/// The page cache's own writer installs itself here at start-up; until one
/// is installed both operations throw KException.
class NCAPageCacheRules
{
public:
    virtual ~NCAPageCacheRules();

    /// The whole pagecache_rules.xml document.
    virtual QString generateRulesXmlFromDb(KDbConnectionPtr connection, const QString& installDir,
                                           KDebug::StreamId log) = 0;
    /// Writes <installDir>/etc/pagecache_rules.xml through a ".new" file and
    /// a rename; returns the ".new" path, empty when it could not be opened.
    virtual QString writeRulesXmlFileFromDb(KDbConnectionPtr connection, const QString& installDir,
                                            KDebug::StreamId log) = 0;

    static NCAPageCacheRules& get();
    /// Null puts back the writer that refuses.
    static void install(NCAPageCacheRules* rules);
};

#endif // NCAPAGECACHERULES_H
