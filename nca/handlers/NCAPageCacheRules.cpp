#include "NCAPageCacheRules.h"

#include "KException.h"

namespace
{
class MissingRules : public NCAPageCacheRules
{
public:
    QString generateRulesXmlFromDb(KDbConnectionPtr, const QString&, KDebug::StreamId) override { refuse(); }
    QString writeRulesXmlFileFromDb(KDbConnectionPtr, const QString&, KDebug::StreamId) override { refuse(); }

private:
    [[noreturn]] static void refuse() { throw KException(QStringLiteral("No page-cache rules writer is installed")); }
};

MissingRules missingRules;
NCAPageCacheRules* installed = &missingRules;
} // namespace

NCAPageCacheRules::~NCAPageCacheRules() = default;

NCAPageCacheRules& NCAPageCacheRules::get()
{
    return *installed;
}

void NCAPageCacheRules::install(NCAPageCacheRules* rules)
{
    installed = rules ? rules : &missingRules;
}
