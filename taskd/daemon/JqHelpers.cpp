#include "JqHelpers.h"

#include "KException.h"
#include "KJSONElement.h"

QDateTime jqParseDate(const QString& text)
{
    // Read by hand: Qt's format parser costs tens of microseconds per call,
    // and every job creation with a run time reads one.
    static const char form[] = "dddd-dd-dd dd:dd:dd";
    if (text.size() != 19)
        return QDateTime();
    for (int i = 0; i < 19; ++i) {
        const ushort c = text.at(i).unicode();
        if (form[i] == 'd' ? (c < '0' || c > '9') : c != static_cast<ushort>(form[i]))
            return QDateTime();
    }
    const auto number = [&text](int from, int length) {
        int value = 0;
        for (int i = from; i < from + length; ++i)
            value = value * 10 + (text.at(i).unicode() - '0');
        return value;
    };
    const QDate date(number(0, 4), number(5, 2), number(8, 2));
    const QTime time(number(11, 2), number(14, 2), number(17, 2));
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time);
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
    QVariant value;
    jqReadOptionsJson(options, [&](KJSONElement& top) {
        if (!top.hasObject(key))
            return;
        const KJSONElement member = top.namedObject(key);
        if (member.isString())
            value = member.toString();
        else if (member.isBool())
            value = member.toBool();
        else if (!member.isNull() && !member.isArray()) {
            try {
                value = member.toDouble();
            } catch (KException&) {
                // an object: no value
            }
        }
    });
    return value;
}
