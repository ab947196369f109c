#include "JqHelpers.h"

#include "KJSONElement.h"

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
    QVariant value;
    jqReadOptionsJson(options, [&](KJSONElement& top) {
        if (!top.hasObject(key))
            return;
        value = jqJsonValue(top.namedObject(key));
    });
    return value;
}
