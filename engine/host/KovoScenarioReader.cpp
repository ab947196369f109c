#include "KovoScenarioReader.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace {

enum Type { String, Number, Bool, Any, Pairs, Steps, Object, Classes, Params, Text };

struct Key {
    const char *name;
    Type type;
};

// Step kinds (the first key names the kind) and the keys each may carry.
struct Kind {
    const char *name;
    Type type;
    std::initializer_list<Key> keys;
};

const Key kLine{"line", Number};
const Key kFile{"file", String};

const Kind kKinds[] = {
    {"call", String, {{"args", Any}, {"use_result", Bool}, {"body", Steps}, kFile, {"def_line", Number},
                      {"params", Params}, {"class", String}, {"static", Bool}, {"on", String}, {"as", String}, kLine}},
    {"new", String, {{"args", Any}, {"as", String}, kLine}},
    {"function", String, {{"body", Steps}, kFile, {"def_line", Number}, {"params", Params}, {"class", String},
                          {"static", Bool}, {"extends", String}, kLine}},
    {"ini_set", String, {{"value", Any}, kLine}},
    {"session_start", Bool, {kLine}},
    {"echo", String, {kLine}},
    {"silence", Steps, {kLine}},
    {"error", Any, {{"message", String}, kFile, kLine}},
    {"fatal", String, {kFile, kLine}},
    {"throw", String, {{"message", String}, {"code", Number}, kLine}},
    {"try", Steps, {{"catch", Classes}, {"handler", Steps}, kLine}},
    {"elapse_ms", Number, {kLine}},
    {"elapse_us", Number, {kLine}},
    {"memory", Number, {kLine}},
    {"dump", String, {kLine}},
    {"set", String, {{"key", Any}, {"value", Any}, kLine}},
    {"unset", String, {{"key", Any}, kLine}},
    {"read", String, {{"key", Any}, kLine}},
    {"note", String, {kLine}},
    {"return", Any, {kLine}},
    {"nop", Any, {kLine}},
    {"header", String, {{"replace", Bool}, kLine}},
    {"header_remove", Any, {kLine}},
    {"status", Number, {kLine}},
    {"flush", Any, {kLine}},
    {"exit", Any, {kLine}},
    {"crash", String, {kLine}},
    {"closure", Steps, {{"args", Any}, {"use_result", Bool}, kFile, {"def_line", Number}, {"params", Params}, kLine}},
    {"compile_error", String, {{"level", Any}, kLine}},
    {"include", String, {{"kind", String}, {"script", Steps}, {"missing", Bool}, kLine}},
    {"eval", Steps, {kLine}},
};

const Kind kBetweenKinds[] = {
    {"write", String, {{"content", String}}},
    {"touch", String, {}},
    {"remove", String, {}},
    {"elapse_ms", Number, {}},
    {"elapse_us", Number, {}},
};

const Key kRequestKeys[] = {{"method", String}, {"uri", String},     {"query", String},        {"headers", Pairs},
                            {"cookies", Pairs}, {"body", String},    {"content_type", String}, {"server", Pairs},
                            {"env", Pairs},     {"ini", Pairs},      {"file", String},         {"document_root", String},
                            {"returns", Object}, {"script", Steps}, {"before", Steps}, {"debug_session", Bool},
                            {"worker", Number}};

const char *typeName(Type t)
{
    switch (t) {
    case String:
        return "a string";
    case Number:
        return "a number";
    case Bool:
        return "true or false";
    case Pairs:
        return "an object or a list of [name, value] pairs";
    case Steps:
        return "a list of steps";
    case Object:
        return "an object";
    case Classes:
        return "a class name or a list of them";
    case Params:
        return "a number or a list of names";
    default:
        return "a value";
    }
}

bool isNumber(const QJsonValue& v)
{
    return v.isDouble() || (v.isObject() && v.toObject().size() == 1 && v.toObject().value("$float").isDouble());
}

class Checker
{
public:
    QString error;

    bool fail(const QString& place, const QString& text)
    {
        error = place + ": " + text;
        return false;
    }

    bool value(const QJsonValue& v, Type type, const QString& place, bool between)
    {
        bool ok = true;
        switch (type) {
        case String:
            ok = v.isString();
            break;
        case Number:
            ok = isNumber(v);
            break;
        case Bool:
            ok = v.isBool();
            break;
        case Object:
            ok = v.isObject();
            break;
        case Classes:
            ok = v.isString() || v.isArray();
            for (const QJsonValue& c : v.toArray()) {
                ok = ok && c.isString();
            }
            break;
        case Params:
            ok = isNumber(v) || v.isArray();
            for (const QJsonValue& c : v.toArray()) {
                ok = ok && c.isString();
            }
            break;
        case Pairs:
            if (v.isArray()) {
                for (int i = 0; i < v.toArray().size(); i++) {
                    QJsonArray pair = v.toArray().at(i).toArray();
                    if (pair.size() != 2 || !pair.at(0).isString()
                        || !(pair.at(1).isString() || isNumber(pair.at(1)) || pair.at(1).isBool() || pair.at(1).isNull())) {
                        return fail(place + "[" + QString::number(i) + "]", "must be a [name, value] pair");
                    }
                }
                return true;
            }
            ok = v.isObject();
            break;
        case Steps:
            if (!v.isArray()) {
                break;
            }
            for (int i = 0; i < v.toArray().size(); i++) {
                if (!step(v.toArray().at(i), place + "[" + QString::number(i) + "]", between)) {
                    return false;
                }
            }
            return true;
        default:
            return true;
        }
        return ok || fail(place, QStringLiteral("must be %1").arg(QLatin1String(typeName(type))));
    }

    bool step(const QJsonValue& v, const QString& place, bool between)
    {
        if (!v.isObject()) {
            return fail(place, QStringLiteral("a step must be an object"));
        }
        const QJsonObject o = v.toObject();
        const Kind *kind = nullptr;
        const Kind *first = between ? std::begin(kBetweenKinds) : std::begin(kKinds);
        const Kind *last = between ? std::end(kBetweenKinds) : std::end(kKinds);
        for (const Kind *kp = first; kp != last; ++kp) {
            const Kind& k = *kp;
            if (o.contains(QLatin1String(k.name))) {
                if (kind) {
                    return fail(place, QStringLiteral("a step has one kind, not both \"%1\" and \"%2\"")
                                           .arg(QLatin1String(kind->name), QLatin1String(k.name)));
                }
                kind = &k;
            }
        }
        if (!kind) {
            return fail(place, QStringLiteral("unknown step kind (keys: %1)").arg(o.keys().join(", ")));
        }
        if (!value(o.value(QLatin1String(kind->name)), kind->type, place + "." + kind->name, between)) {
            return false;
        }
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key() == QLatin1String(kind->name)) {
                continue;
            }
            const Key *key = nullptr;
            for (const Key& k : kind->keys) {
                if (it.key() == QLatin1String(k.name)) {
                    key = &k;
                }
            }
            if (!key) {
                return fail(place, QStringLiteral("unknown key \"%1\" in a %2 step").arg(it.key(), QLatin1String(kind->name)));
            }
            if (!value(it.value(), key->type, place + "." + it.key(), false)) {
                return false;
            }
        }
        return true;
    }

    bool request(const QJsonValue& v, const QString& place)
    {
        if (!v.isObject()) {
            return fail(place, QStringLiteral("a request must be an object"));
        }
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            const Key *key = nullptr;
            for (const Key& k : kRequestKeys) {
                if (it.key() == QLatin1String(k.name)) {
                    key = &k;
                }
            }
            if (!key) {
                return fail(place, QStringLiteral("unknown key \"%1\"").arg(it.key()));
            }
            if (!value(it.value(), key->type, place + "." + it.key(), it.key() == "before")) {
                return false;
            }
        }
        return true;
    }
};

/// A key as written in the text (its quotes included) and the line it is on.
struct WrittenKey {
    QByteArray text;
    int line;
};

/// How many keys Qt's reader keeps of the first `count` keys of one object.
int keptKeys(const std::vector<WrittenKey>& keys, size_t count)
{
    QByteArray object = "{";
    for (size_t i = 0; i < count; i++) {
        object += (i ? "," : "") + keys[i].text + ":0";
    }
    return QJsonDocument::fromJson(object + "}").object().size();
}

/// Finds the first key named twice in one object and the line it is on. Qt's reader keeps one of the two values and drops the other without
/// a word (losing its memory when it is a list or an object), so a scenario
/// is checked for this before it is read. Broken JSON is left to the reader.
bool repeatedKey(const QByteArray& text, QString *repeated, int *line)
{
    std::vector<QSet<QString>> keys; // per open object or list
    std::vector<std::vector<WrittenKey>> written;
    std::vector<bool> inObject;
    int lineNo = 1;
    for (int i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '\n') {
            lineNo++;
        } else if (c == '{' || c == '[') {
            keys.emplace_back();
            written.emplace_back();
            inObject.push_back(c == '{');
        } else if ((c == '}' || c == ']') && !keys.empty()) {
            // Qt's reader also takes some keys that differ as read for one
            // (those that hold a NUL byte as it stands): the object as it
            // reads it must keep them all.
            const std::vector<WrittenKey>& all = written.back();
            if (all.size() > 1 && size_t(keptKeys(all, all.size())) < all.size()) {
                // The first key that the reader does not keep beside the ones before it.
                size_t low = 1;
                size_t high = all.size() - 1;
                while (low < high) {
                    const size_t middle = (low + high) / 2;
                    if (size_t(keptKeys(all, middle + 1)) < middle + 1) {
                        high = middle;
                    } else {
                        low = middle + 1;
                    }
                }
                *repeated = QJsonDocument::fromJson("[" + all[low].text + "]").array().at(0).toString();
                *line = all[low].line;
                return true;
            }
            keys.pop_back();
            written.pop_back();
            inObject.pop_back();
        } else if (c == '"') {
            const int start = i;
            for (i++; i < text.size() && text[i] != '"'; i++) {
                if (text[i] == '\\') {
                    i++;
                }
            }
            if (i >= text.size() || inObject.empty() || !inObject.back()) {
                continue;
            }
            int next = i + 1;
            while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\r' || text[next] == '\n')) {
                next++;
            }
            if (next >= text.size() || text[next] != ':') {
                continue;
            }
            // Escapes may spell one name two ways: compare the names as read.
            const QByteArray asWritten = text.mid(start, i - start + 1);
            const QJsonDocument name = QJsonDocument::fromJson("[" + asWritten + "]");
            if (!name.isArray()) {
                return false;
            }
            const QString key = name.array().at(0).toString();
            if (keys.back().contains(key)) {
                *repeated = key;
                *line = lineNo;
                return true;
            }
            keys.back().insert(key);
            written.back().push_back({asWritten, lineNo});
        }
    }
    return false;
}

/// The reader's complaint about a text that is no JSON, with the line and
/// column where it stopped (columns count characters from 1). The text as
/// written is read again for it: the offsets of its marked copy are not the
/// ones the author sees.
QString syntaxError(const QByteArray& text, const QJsonParseError& marked)
{
    QJsonParseError pe;
    QJsonDocument::fromJson(text, &pe);
    if (pe.error == QJsonParseError::NoError) {
        return marked.errorString();
    }
    // The offset lies just past the character the reader stopped at, except
    // for text after the document, where it lies on that text.
    const int at = pe.error == QJsonParseError::GarbageAtEnd ? pe.offset : pe.offset - 1;
    const QByteArray before = text.left(qBound(0, at, text.size()));
    const int line = before.count('\n') + 1;
    const int column = QString::fromUtf8(before.mid(before.lastIndexOf('\n') + 1)).size() + 1;
    return QStringLiteral("line %1, column %2: %3").arg(line).arg(column).arg(pe.errorString());
}

} // namespace

QByteArray KovoScenarioReader::markFloats(const QByteArray& text)
{
    QByteArray out;
    out.reserve(text.size());
    bool inString = false;
    for (int i = 0; i < text.size(); i++) {
        char c = text[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            out += c;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            int end = i + 1;
            while (end < text.size() && strchr("0123456789.eE+-", text[end])) {
                end++;
            }
            QByteArray literal = text.mid(i, end - i);
            double d = strtod(literal.constData(), nullptr);
            if (strpbrk(literal.constData(), ".eE") && std::isfinite(d) && d == floor(d)) {
                out += "{\"$float\": " + literal + "}";
            } else {
                out += literal;
            }
            i = end - 1;
            continue;
        }
        out += c;
    }
    return out;
}

// The text as JSON with its floats marked, refused when a key repeats.
static bool parseScenarioText(const QByteArray& text, const QString& source, QJsonDocument *doc, QJsonParseError *pe, QString *error)
{
    QString repeated;
    int line = 0;
    if (repeatedKey(text, &repeated, &line)) {
        // Spelled as JSON writes it: a NUL byte in the key would end the message.
        const QByteArray spelled = QJsonDocument(QJsonArray{repeated}).toJson(QJsonDocument::Compact);
        *error = QStringLiteral("%1: line %2: key %3 given twice in one object")
                     .arg(source, QString::number(line), QString::fromUtf8(spelled.mid(1, spelled.size() - 2)));
        return false;
    }
    *doc = QJsonDocument::fromJson(KovoScenarioReader::markFloats(text), pe);
    return true;
}

bool KovoScenarioReader::read(const QByteArray& text, const QString& source, QJsonArray *requests, QString *error)
{
    QJsonParseError pe;
    QJsonDocument doc;
    if (!parseScenarioText(text, source, &doc, &pe, error)) {
        return false;
    }
    if (pe.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1: not a JSON object (%2)").arg(source, syntaxError(text, pe));
        return false;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("%1: not a JSON object but a list (one request object, or {\"requests\": [...]})").arg(source);
        return false;
    }
    QJsonObject o = doc.object();
    Checker check;
    if (o.contains("requests")) {
        if (o.size() != 1 || !o.value("requests").isArray()) {
            *error = source + QStringLiteral(": \"requests\" must be the only key, a list of requests");
            return false;
        }
        const QJsonArray list = o.value("requests").toArray();
        for (int i = 0; i < list.size(); i++) {
            if (!check.request(list.at(i), source + ": requests[" + QString::number(i) + "]")) {
                *error = check.error;
                return false;
            }
            requests->append(list.at(i));
        }
        return true;
    }
    if (!check.request(o, source)) {
        *error = check.error;
        return false;
    }
    requests->append(o);
    return true;
}

bool KovoScenarioReader::readSteps(const QByteArray& text, const QString& source, QJsonArray *steps, QString *error)
{
    QJsonParseError pe;
    QJsonDocument doc;
    if (!parseScenarioText(text, source, &doc, &pe, error)) {
        return false;
    }
    QJsonValue list = doc.isArray() ? QJsonValue(doc.array()) : doc.object().value("script");
    if (pe.error != QJsonParseError::NoError || (doc.isObject() && doc.object().size() != 1) || !list.isArray()) {
        *error = pe.error != QJsonParseError::NoError ? syntaxError(text, pe)
                                                       : QStringLiteral("not a list of steps nor {\"script\": [steps]}");
        return false;
    }
    Checker check;
    if (!check.value(list, Steps, source, false)) {
        *error = check.error;
        return false;
    }
    *steps = list.toArray();
    return true;
}
