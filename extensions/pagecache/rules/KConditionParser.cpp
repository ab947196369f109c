/*
 * Walks the rules XML as a token stream and fills the tables of request rules, response rules and
 * blacklisted paths. parse() finds the sections, and each reader below it consumes tokens up to
 * its own closing tag before it returns to its caller. A url element is first stored as a rule
 * under its key or keys; the readers of its child blocks then amend the stored copies through
 * those keys. Attributes belong to the current token, so they have to be read before the next
 * readNext(). An exception ends the parse and leaves the tables filled as far as it got.
 */
#include "KConditionParser.h"

#include "KConditionFactory.h"
#include "KException.h"
#include "PageCacheCompression.h"

#include <memory>

QHash<QByteArray, KPHPGlobal::GlobalType> KConditionParser::_globalTypesHash;

KConditionFactory& KConditionParser::conditionFactory()
{
    static KConditionFactory factory;
    return factory;
}

KConditionParser::KConditionParser() : _conditionFactory(&conditionFactory())
{
    initGlobalNamesHash();
}

KConditionParser::KConditionParser(QIODevice* device) : QXmlStreamReader(device), _conditionFactory(&conditionFactory())
{
    initGlobalNamesHash();
}

void KConditionParser::initGlobalNamesHash()
{
    // The table is static, so each new parser writes the same five entries again, which changes
    // nothing.
    _globalTypesHash.insert("_GET", KPHPGlobal::GET);
    _globalTypesHash.insert("_POST", KPHPGlobal::POST);
    _globalTypesHash.insert("_SESSION", KPHPGlobal::SESSION);
    _globalTypesHash.insert("_COOKIE", KPHPGlobal::COOKIE);
    _globalTypesHash.insert("_SERVER", KPHPGlobal::SERVER);
}

QString KConditionParser::attribute(const char* name) const
{
    return attributes().value(QLatin1String(name)).toString();
}

bool KConditionParser::atEndOf(const char* tag) const
{
    // An element written as <x/> also yields an end token, so an empty block ends at once.
    return isEndElement() && name() == QLatin1String(tag);
}

void KConditionParser::parse()
{
    try {
        while (!atEnd()) {
            readNext();
            if (!isStartElement())
                continue;
            if (name() == QLatin1String(CONDITION_PARSER_CACHE_SECTION_TAG))
                readCacheSection();
            else if (name() == QLatin1String(CONDITION_PARSER_DONT_CACHE_SECTION_TAG))
                readDontCacheSection();
        }
    } catch (const KException& e) {
        // Errors from the readers get the common prefix here; the syntax error below is thrown
        // outside the try block and keeps its own.
        throw KException(QStringLiteral("Error while parsing cache configuration XML: %1").arg(QString::fromUtf8(e.what())));
    }
    // atEnd() is also true after a stream error, so broken XML ends all the nested loops, and this
    // test tells it from a complete read.
    if (hasError())
        throw KException(QStringLiteral("Syntax error while parsing cache configuration XML: %1").arg(errorString()));
}

void KConditionParser::readCacheSection()
{
    while (!atEnd()) {
        readNext();
        if (atEndOf(CONDITION_PARSER_CACHE_SECTION_TAG))
            return;
        if (!isStartElement())
            continue;
        if (name() == QLatin1String(CONDITION_PARSER_URL_TAG))
            readCacheUrl();
        else if (name() == QLatin1String(CONDITION_PARSER_RESPONSE_RULE_TAG))
            readResponseRule();
    }
}

void KConditionParser::readDontCacheSection()
{
    while (!atEnd()) {
        readNext();
        if (atEndOf(CONDITION_PARSER_DONT_CACHE_SECTION_TAG))
            return;
        // Just the path counts here; other attributes of the url are not looked at.
        if (isStartElement() && name() == QLatin1String(CONDITION_PARSER_URL_TAG))
            _cachingBlacklist.insert(attribute("path").toLocal8Bit());
    }
}

QString KConditionParser::nonCapturingGroups(QString pattern)
{
    // The first step also changes groups that already start with "(?", and the second restores
    // them: "(a|b)(?i)" becomes "(?:a|b)(?:?i)" and then "(?:a|b)(?i)".
    return pattern.replace(QLatin1String("("), QLatin1String("(?:")).replace(QLatin1String("(?:?"), QLatin1String("(?"));
}

void KConditionParser::readCacheUrl()
{
    const QString schema = attribute("schema");
    QString host = attribute("host");
    QString path = attribute("path");
    host = nonCapturingGroups(host);
    // The reader has already decoded entities once, so this affects a host that was escaped twice
    // in the file.
    host.replace(QLatin1String("&lt;"), QLatin1String("<")).replace(QLatin1String("&gt;"), QLatin1String(">"));
    path = nonCapturingGroups(path);

    KUrl url;
    url.setSchema(schema.toLocal8Bit());
    url.setHost(host.toLocal8Bit());
    url.setPath(path.toLocal8Bit());
    const QByteArray key = url.toString();
    if (_cacheRules.contains(key))
        throw KException(QStringLiteral("Rule already exists for URL: %1").arg(QString::fromLocal8Bit(key)));

    KCacheRule rule;
    rule.setValid(true);
    rule.setLifetime(attribute("lifetime").toUInt());
    rule.setId(attribute("id").toULongLong());
    const QString compress = attribute("compress");
    // On unless the text is exactly "false" or "0"; a missing attribute therefore means on. The
    // enable attribute below works the same way.
    rule.setCompression(compress != QLatin1String("false") && compress != QLatin1String("0"));
    const QString enable = attribute("enable");
    rule.setEnable(enable != QLatin1String("false") && enable != QLatin1String("0"));
    // A missing attribute gives -1, while text that is not a number gives 0, as toInt() does on
    // failure. The priority follows the same rule.
    rule.setAppId(attributes().hasAttribute(QLatin1String("app_id")) ? attribute("app_id").toInt() : -1);
    rule.setPriority(attributes().hasAttribute(QLatin1String("priority")) ? attribute("priority").toInt() : -1);
    rule.setUrl(url);
    const QString matchType = attribute("match_type");

    QList<QByteArray> keys;
    // An exact rule gets no regular expression that could resolve the optional "s", so it is
    // stored once for each schema. mid(6) drops the six characters of "https?" from the front of
    // the key, and "http" or "https" takes their place.
    if (schema == QLatin1String("https?") && matchType == QLatin1String("exact")) {
        keys << QByteArray("http") + key.mid(6) << QByteArray("https") + key.mid(6);
    } else {
        keys << key;
    }

    if (matchType == QLatin1String("regex_match_i") || matchType == QLatin1String("regex_match")) {
        const bool insensitive = matchType == QLatin1String("regex_match_i");
        // Minimal matching, as the rule's pattern has always been kept.
        QRegularExpression::PatternOptions options = QRegularExpression::InvertedGreedinessOption;
        if (insensitive)
            options |= QRegularExpression::CaseInsensitiveOption;
        // Inverted greediness swaps the quantifiers: in "axbxb", "a.*b" finds "axb" and "a.*?b"
        // finds the whole text. Unlike the patterns of conditions, this one is not anchored here.
        const QRegularExpression rx(QString::fromLocal8Bit(key), options);
        if (!rx.isValid())
            throw KException(QStringLiteral("Invalid regular expression: %1").arg(QString::fromLocal8Bit(key)));
        KLOG(pageCacheLogStream(), KDebug::KDBG2)
            << (insensitive ? "Adding case insensitive regex -" : "Adding case sensitive regex -") << key;
        rule.setRegexp(rx);
    }
    // The rule has to be complete and stored before the child elements are read, because their
    // readers find it by key. A later change to the local rule would not reach the table.
    for (const QByteArray& k : keys)
        _cacheRules.insert(k, rule);

    while (!atEnd()) {
        readNext();
        if (atEndOf(CONDITION_PARSER_URL_TAG))
            return;
        if (!isStartElement())
            continue;
        if (name() == QLatin1String(CONDITION_PARSER_OR_BLOCK_TAG)) {
            readORblock(keys);
        } else if (name() == QLatin1String(CONDITION_PARSER_SPLIT_BY_BLOCK_TAG)) {
            readSplitByBlock(keys);
        } else if (name() == QLatin1String("name")) {
            // This consumes the tokens up to the closing name tag, so the loop goes on behind it.
            const QString text = readElementText();
            for (const QByteArray& k : keys)
                _cacheRules[k].setName(text);
        }
    }
}

void KConditionParser::readORblock(const QList<QByteArray>& keys)
{
    while (!atEnd()) {
        readNext();
        if (atEndOf(CONDITION_PARSER_OR_BLOCK_TAG))
            return;
        // Each AND block becomes one condition set, and the rule passes as soon as one of its sets
        // does.
        if (isStartElement() && name() == QLatin1String(CONDITION_PARSER_AND_BLOCK_TAG))
            readANDblock(keys);
    }
}

void KConditionParser::readANDblock(const QList<QByteArray>& keys)
{
    // Opening a new set first keeps the blocks apart; otherwise the conditions of a second block
    // would join the set of the first.
    for (const QByteArray& k : keys)
        _cacheRules[k].addConditionSet(KConditionSet());
    while (!atEnd()) {
        readNext();
        if (atEndOf(CONDITION_PARSER_AND_BLOCK_TAG))
            return;
        if (isStartElement() && name() == QLatin1String(CONDITION_PARSER_CONDITION_TAG))
            readCondition(keys);
    }
}

void KConditionParser::readCondition(const QList<QByteArray>& keys)
{
    const QString type = attribute("type");
    const QString value = attribute("value");
    // Each stored copy of the rule gets conditions of its own.
    for (const QByteArray& k : keys) {
        // Until the condition exists the pointer owns the accessor, so it is freed when the type
        // is unknown and the exception is thrown. After that the condition deletes it, hence the
        // release().
        std::unique_ptr<KPHPGlobal> g(createGlobal());
        KCondition* condition = _conditionFactory->create(type, g.get(), value);
        if (!condition)
            throw KException(QStringLiteral("Failed to create condition"));
        g.release();
        _cacheRules[k].addConditionToLastSet(condition);
    }
}

void KConditionParser::readSplitByBlock(const QList<QByteArray>& keys)
{
    while (!atEnd()) {
        readNext();
        if (atEndOf(CONDITION_PARSER_SPLIT_BY_BLOCK_TAG))
            return;
        if (!isStartElement() || name() != QLatin1String(CONDITION_PARSER_SPLIT_BY_CONDITION_TAG))
            continue;
        const QString value = attribute("value");
        for (const QByteArray& k : keys) {
            std::unique_ptr<KPHPGlobal> g(createGlobal());
            // The kind "exists" serves to hold the accessor for the split-by set. The factory's
            // constructor registers it, so no unknown type has to be handled here.
            KCondition* condition = _conditionFactory->create(QStringLiteral("exists"), g.get(), value);
            g.release();
            _cacheRules[k].addSplitByCondition(condition);
        }
    }
}

KPHPGlobal* KConditionParser::createGlobal() const
{
    // Reads the current element, so the callers must not advance the stream first. "_GET[a]" has
    // its bracket at 4, which gives the name "_GET" and the remainder "[a]"; a plain "_GET" is
    // passed on without a remainder. The caller owns the result.
    const QByteArray text = attribute("global").toLocal8Bit();
    const int bracket = text.indexOf('[');
    const QByteArray name = bracket > 0 ? text.left(bracket) : text;
    const auto it = _globalTypesHash.constFind(name);
    if (it == _globalTypesHash.constEnd())
        throw KException(QStringLiteral("Unknown Global variable: %1").arg(QString::fromLocal8Bit(name)));
    return bracket > 0 ? KPHPGlobal::create(it.value(), text.mid(bracket)) : KPHPGlobal::create(it.value());
}

void KConditionParser::readResponseRule()
{
    const int appId = attribute("app_id").toInt();
    PageCacheResponseRule rule;
    rule.setAppId(appId);
    rule.setResponseCodes(attribute("response_codes"));
    while (!atEnd()) {
        readNext();
        if (atEndOf(CONDITION_PARSER_RESPONSE_RULE_TAG))
            break;
        // Headers are recognised at any depth within the rule, so an element wrapped around them
        // is simply stepped over.
        if (isStartElement() && name() == QLatin1String(CONDITION_PARSER_RESPONSE_RULE_HEADER_TAG))
            rule.addHeaderCondition(PageCacheResponseRule::HeaderCondition(attribute("name"), attribute("match_type"),
                                                                           attribute("value")));
    }
    // Stored after the loop, since the headers go into the local rule. A later rule for the same
    // application replaces the earlier one, and a missing app_id counts as 0.
    _responseRules.insert(appId, rule);
}
