// A task row's extra data, written by the GUI and the PHP extensions, as the
// queue shows it in its log: the text must keep its form (a JSON payload stays
// JSON) and no "password" member may show its value.
#include "NCAConfig.h"
#include "NCATask.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
bool passwordsMasked(const QJsonValue& value)
{
    if (value.isArray()) {
        for (const QJsonValue item : value.toArray())
            if (!passwordsMasked(item))
                return false;
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.key() == QLatin1String("password") && !it.value().isArray() && !it.value().isObject() &&
                it.value().toString() != QLatin1String("******"))
                return false;
            if (!passwordsMasked(it.value()))
                return false;
        }
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const NCAConfig config(QStringLiteral("/nonexistent/etc/nca.ini"));
    NCATask task(config, NCAContext());
    task._extraData = QByteArray(reinterpret_cast<const char*>(data), int(size));
    const QString shown = task.toString();
    const int at = shown.indexOf(QLatin1String(" Extra Data:"));
    if (at < 0)
        std::abort();
    const QByteArray masked = shown.mid(at + 12).toUtf8();
    QJsonParseError error;
    const QJsonDocument before = QJsonDocument::fromJson(task._extraData, &error);
    if (error.error != QJsonParseError::NoError || before.isNull())
        return 0;
    // Duplicate keys: Qt keeps one of them, so only the masked text is judged.
    const QJsonDocument after = QJsonDocument::fromJson(masked, &error);
    if (error.error != QJsonParseError::NoError)
        std::abort();
    if (!passwordsMasked(after.isArray() ? QJsonValue(after.array()) : QJsonValue(after.object())))
        std::abort();
    return 0;
}
