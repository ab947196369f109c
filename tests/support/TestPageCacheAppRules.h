#ifndef TESTPAGECACHEAPPRULES_H
#define TESTPAGECACHEAPPRULES_H

#include "NCAPageCacheRules.h"

/// Stands in for the page cache's own rules writer until it exists: the
/// document is the declaration, "<cache_settings><dont_cache/><cache>", the
/// stored XML of every request rule (NCA_PAGECACHE_RULES.META_XML, in row
/// order) and "</cache></cache_settings>" (no response rules). The file goes
/// through "pagecache_rules.xml.new" and a rename. Installs itself into the
/// node agent while it lives.
class TestPageCacheAppRules : public NCAPageCacheRules
{
public:
    TestPageCacheAppRules();
    ~TestPageCacheAppRules() override;

    QString generateRulesXmlFromDb(KDbConnectionPtr connection, const QString& installDir,
                                   KDebug::StreamId log) override;
    QString writeRulesXmlFileFromDb(KDbConnectionPtr connection, const QString& installDir,
                                    KDebug::StreamId log) override;

    /// Calls of writeRulesXmlFileFromDb so far.
    int writes = 0;
};

#endif // TESTPAGECACHEAPPRULES_H
