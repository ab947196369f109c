// An application package's monitor-rules and page-cache rules documents:
// convert them into web API form fields, and check that every monitor rule's
// body keeps its brackets escaped (the client splits it at "&" and "=") and
// that every page-cache rule carries its fixed fields first.
#include "KDMonitorRuleXmlContentHandler.h"
#include "KDPageCacheRuleXmlContentHandler.h"

#include <QtCore/QTemporaryFile>
#include <QtXml/QXmlSimpleReader>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));

    KDMonitorRuleXmlContentHandler handler(5);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QXmlInputSource source;
    source.setData(bytes);
    QXmlSimpleReader reader;
    reader.setContentHandler(&handler);
    reader.parse(&source);
    QT_WARNING_POP
    for (const auto& post : handler.getPosts())
        if (!post.second.startsWith("ruleId=-1") || post.second.contains('[') || post.second.contains(']'))
            std::abort();

    static QTemporaryFile file;
    if (!file.isOpen() && !file.open())
        std::abort();
    file.resize(0);
    file.seek(0);
    file.write(bytes);
    file.flush();
    KDPageCacheRuleXmlContentHandler pageCache(file.fileName(), 5);
    if (!pageCache.parseRules())
        std::abort();
    for (const auto& rule : pageCache.getPosts())
        if (rule.size() < 10 || rule.at(0).first != "urlScheme" || rule.at(3).second != "5")
            std::abort();
    return 0;
}
