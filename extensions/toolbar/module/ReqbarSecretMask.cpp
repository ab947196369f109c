#include "ReqbarSecretMask.h"

#include "StatisticsGlobals.h"
#include "kovo_hash.h"
#include "kovo_session.h"
#include "kovo_string.h"
#include "kovo_value.h"

#include <QtCore/QStringList>
#include <QtCore/QUrl>

const char* const ReqbarSecretMask::MaskText = "****";

namespace {

// Arrays nested deeper than this are kept as they are (no runaway recursion).
const int MaxDepth = 32;

/// A key's bytes for a look-up, copied nowhere: the view is set again for
/// every key and costs no allocation once made (an unshared raw array keeps
/// its header). Valid until the next key.
class KeyView
{
public:
    const QByteArray& of(kovo_string* key, kovo_ulong index)
    {
        if (key)
            return of(KSTR_VAL(key), int(KSTR_LEN(key)));
        char* end = _digits + sizeof _digits;
        char* at = end;
        quint64 n = quint64(index);
        do {
            *--at = char('0' + n % 10);
            n /= 10;
        } while (n);
        return of(at, int(end - at));
    }
    const QByteArray& of(const char* data, int size)
    {
        if (size == 0)
            _bytes.clear();
        else
            _bytes.setRawData(data, uint(size));
        return _bytes;
    }

private:
    QByteArray _bytes;
    char _digits[24];
};

bool sameBytes(const QByteArray& bytes, const char* text, int size)
{
    return bytes.size() == size && memcmp(bytes.constData(), text, size_t(size)) == 0;
}

} // namespace

namespace {

// Bound of the kept answers: a flood of distinct keys costs their matching
// again, never the process's memory.
const int MaxKeptAnswers = 2048;

} // namespace

ReqbarSecretMask ReqbarSecretMask::forCurrentRequest()
{
    const reqbar_globals_t& g = statistics_globals.reqbar_globals;
    const char* session = PS(session_name);
    // Samples are taken several times a request: the patterns of the last
    // list serve until a reload of the settings changes it.
    static QString lastList;
    static bool lastMasking = false;
    static QSharedPointer<Attributes> last;
    if (!last || g.enable_attribute_masking != lastMasking || g.attribute_masking_list != lastList) {
        last = attributes(g.attribute_masking_list, g.enable_attribute_masking);
        lastList = g.attribute_masking_list;
        lastMasking = g.enable_attribute_masking;
    }
    static QByteArray lastSession;
    const char* name = session && *session ? session : "PHPSESSID";
    if (lastSession != name)
        lastSession = QByteArray(name);
    return ReqbarSecretMask(last, lastSession);
}

QSharedPointer<ReqbarSecretMask::Attributes> ReqbarSecretMask::attributes(const QString& attributeList,
                                                                          bool attributeMasking)
{
    QSharedPointer<Attributes> set(new Attributes);
    if (!attributeMasking)
        return set;
    for (const QString& pattern : attributeList.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString trimmed = pattern.trimmed();
        if (!trimmed.isEmpty())
            set->patterns.append(KWildcardPattern(trimmed));
    }
    return set;
}

ReqbarSecretMask::ReqbarSecretMask(const QString& attributeList, bool attributeMasking, const QByteArray& sessionName)
    : _attributes(attributes(attributeList, attributeMasking)), _sessionName(sessionName)
{
}

bool ReqbarSecretMask::matchesAttribute(const QByteArray& key) const
{
    if (_attributes->patterns.isEmpty())
        return false;
    const auto kept = _attributes->answers.constFind(key);
    if (kept != _attributes->answers.constEnd())
        return kept.value();
    bool matches = false;
    for (const KWildcardPattern& pattern : qAsConst(_attributes->patterns)) {
        if (pattern.matches(key)) {
            matches = true;
            break;
        }
    }
    if (_attributes->answers.size() >= MaxKeptAnswers)
        _attributes->answers.clear();
    // A deep copy: the key may be the engine's bytes.
    _attributes->answers.insert(QByteArray(key.constData(), key.size()), matches);
    return matches;
}

bool ReqbarSecretMask::isSecretHeader(const QByteArray& name)
{
    return isSecretHeader(name.constData(), name.size());
}

bool ReqbarSecretMask::isSecretHeader(const char* name, int size)
{
    static const char* const secret[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
    for (const char* s : secret)
        if (int(strlen(s)) == size && qstrnicmp(name, s, uint(size)) == 0)
            return true;
    return false;
}

ReqbarSecretMask::Global ReqbarSecretMask::globalOf(const QByteArray& superGlobal)
{
    if (superGlobal == "_SERVER")
        return Global::Server;
    if (superGlobal == "_COOKIE")
        return Global::Cookie;
    return Global::Other;
}

bool ReqbarSecretMask::isSecretKey(const QByteArray& superGlobal, const QByteArray& key) const
{
    return isSecretKey(globalOf(superGlobal), key);
}

bool ReqbarSecretMask::isSecretKey(Global global, const QByteArray& key) const
{
    if (global == Global::Server) {
        static const struct {
            const char* text;
            int size;
        } credentials[] = {{"HTTP_AUTHORIZATION", 18}, {"HTTP_PROXY_AUTHORIZATION", 24}, {"HTTP_COOKIE", 11},
                           {"PHP_AUTH_PW", 11}, {"REDIRECT_HTTP_AUTHORIZATION", 27}};
        for (const auto& c : credentials)
            if (sameBytes(key, c.text, c.size))
                return true;
    }
    if (global == Global::Cookie && key == _sessionName)
        return true;
    return matchesAttribute(key);
}

bool ReqbarSecretMask::needsMasking(Global global, kval* value, int depth) const
{
    if (depth > MaxDepth)
        return false;
    KeyView view;
    kovo_ulong index;
    kovo_string* key;
    kval* element;
    bool found = false;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(value), index, key, element) {
        if (found)
            continue;
        KVAL_DEREF(element);
        if (isSecretKey(depth == 0 ? global : Global::Other, view.of(key, index)))
            found = true;
        else if (KV_IS_ARRAY(element) && needsMasking(global, element, depth + 1))
            found = true;
    }
    KOVO_HASH_FOREACH_END();
    return found;
}

bool ReqbarSecretMask::maskArray(const QByteArray& superGlobal, kval* source, kval* target) const
{
    const Global global = globalOf(superGlobal);
    if (!source || !KV_IS_ARRAY(source) || !needsMasking(global, source, 0))
        return false;
    if (KV_IS_UNDEF(target))
        kovo_array_init(target);
    struct Walker {
        const ReqbarSecretMask& mask;
        Global global;
        void copy(kval* from, kval* to, int depth)
        {
            KeyView view;
            kovo_ulong index;
            kovo_string* key;
            kval* element;
            KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(from), index, key, element) {
                KVAL_DEREF(element);
                kval copied;
                if (mask.isSecretKey(depth == 0 ? global : Global::Other, view.of(key, index))) {
                    KVAL_STRING(&copied, MaskText);
                } else if (KV_IS_ARRAY(element) && depth < MaxDepth) {
                    kovo_array_init(&copied);
                    copy(element, &copied, depth + 1);
                } else {
                    kovo_val_copy(&copied, element);
                }
                if (key)
                    kovo_hash_update(KV_ARR(to), key, &copied);
                else
                    kovo_hash_index_update(KV_ARR(to), index, &copied);
            }
            KOVO_HASH_FOREACH_END();
        }
    } walker{*this, global};
    walker.copy(source, target, 0);
    return true;
}

QByteArray ReqbarSecretMask::maskFormBody(const QByteArray& body) const
{
    if (_attributes->patterns.isEmpty())
        return body;
    QList<QByteArray> pairs = body.split('&');
    bool changed = false;
    for (QByteArray& pair : pairs) {
        const int eq = pair.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = QByteArray::fromPercentEncoding(QByteArray(pair.left(eq)).replace('+', ' '));
        if (matchesAttribute(key)) {
            pair = pair.left(eq + 1) + MaskText;
            changed = true;
        }
    }
    return changed ? pairs.join('&') : body;
}
