#include "NCAWebServerConfCache.h"

#include "KovoServerInfo.h"
#include "NCAWebServerConfInputs.h"
#include "NCAWebServerParser.h"

#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

namespace
{
typedef NCAWebServerParser P;

// Flags under which a parse looks at more than the files the configuration
// includes (or throws on its syntax): such a parse is never kept.
const unsigned long kChecks =
    P::CHECK_FILES_READABLE | P::CHECK_FILES_EXIST | P::STRICT_SYNTAX | P::CHECK_SSL_FILES | P::CHECK_DIRS_EXIST;
// Flags that shape the hosts found without reading anything.
const unsigned long kShaping = P::NO_NAME_FROM_ADDRESS | P::KEEP_DOCROOT_AS_WRITTEN;

/// The hosts a parse without INCLUDE_INTERNAL_VHOSTS keeps, or all of them.
NCAVhost::List selected(const NCAVhost::List& vhosts, bool withInternal, bool copy)
{
    NCAVhost::List result;
    for (const QSharedPointer<NCAVhost>& vhost : vhosts)
        if (withInternal || !vhost->isKovoInternalVhost())
            result.push_back(copy ? vhost->freshCopy() : vhost);
    return result;
}
} // namespace

NCAWebServerConfCache& NCAWebServerConfCache::shared()
{
    static NCAWebServerConfCache cache;
    return cache;
}

NCAWebServerConfCache::NCAWebServerConfCache() = default;

NCAWebServerConfCache::~NCAWebServerConfCache() = default;

int NCAWebServerConfCache::parses() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _parses;
}

NCAVhost::List NCAWebServerConfCache::vhosts(const QString& configFile, const KovoServerInfo& info,
                                             KDebug::StreamId log, const QString& baseDir, unsigned long flags)
{
    if (flags & kChecks) {
        QSharedPointer<NCAWebServerParser> parser = NCAWebServerParser::createParser(configFile, &info, log, baseDir);
        parser->parse(flags);
        std::lock_guard<std::mutex> lock(_mutex);
        ++_parses;
        return parser->vhosts;
    }
    const bool withInternal = (flags & P::INCLUDE_INTERNAL_VHOSTS) != 0;
    // Only nginx resolves relative includes against the base directory (that
    // of the main file when none is given).
    const QString type = info.getWebserver();
    const QString base = type != QLatin1String("nginx") ? QString()
                         : baseDir.isEmpty()             ? QFileInfo(configFile).absolutePath()
                                                         : baseDir;
    const QString key = QStringList{type, configFile, info.getRoot(), info.getSited(), base,
                                    QString::number(flags & kShaping)}
                            .join(QLatin1Char('\n'));

    std::lock_guard<std::mutex> lock(_mutex);
    if (_inputs && _key == key && _inputs->unchanged())
        return selected(_vhosts, withInternal, true);
    _inputs.reset();
    _vhosts.clear();
    _key = key;
    // The main file is read when the parser is made, before it could note it.
    std::unique_ptr<NCAWebServerConfInputs> inputs(new NCAWebServerConfInputs());
    inputs->addFile(configFile);
    QSharedPointer<NCAWebServerParser> parser = NCAWebServerParser::createParser(configFile, &info, log, baseDir);
    parser->inputs = inputs.get();
    // No flag of this parse checks a file: SKIP_FILE_CHECKS gives what 0 gives.
    parser->parse((flags & kShaping) | P::SKIP_FILE_CHECKS | P::INCLUDE_INTERNAL_VHOSTS);
    parser->inputs = nullptr;
    ++_parses;
    if (parser->reportedProblems > 0 || !inputs->reliable())
        return selected(parser->vhosts, withInternal, false);
    _vhosts = parser->vhosts;
    _inputs = std::move(inputs);
    return selected(_vhosts, withInternal, true);
}
