#include "JqHelpers.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"

QDateTime jqParseDate(const QString& text)
{
    if (text.size() != 19)
        return QDateTime();
    return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QByteArray jsonString(const QByteArray& bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (const char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

QVariant jqGetElementFromOptionsJson(const QString& options, const QString& key)
{
    KJSONRoot root(options.toUtf8());
    KJSONElement top(nullptr);
    try {
        top = root.toElement();
    } catch (KException&) {
        throw KException(QStringLiteral("Cannot parse json at 'options': %1. %2").arg(options, root.errorString()));
    }
    if (!top.hasObject(key))
        return QVariant();
    const KJSONElement member = top.namedObject(key);
    if (member.isString())
        return member.toString();
    if (member.isBool())
        return member.toBool();
    if (member.isNull() || member.isArray())
        return QVariant();
    try {
        return member.toDouble();
    } catch (KException&) {
        return QVariant(); // an object
    }
}
