#include "JqStoreHelpers.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"

#include <QtCore/QHash>

#include <ctime>
#include <utility>

namespace
{
const char* const kDateFormat = "yyyy-MM-dd HH:mm:ss";

/// Local times as Qt converts them, kept for the current second and this
/// thread: every conversion of a local time makes the C library look at the
/// zone file again, and a scheduling round converts hundreds of stored times,
/// most of them a few distinct seconds.
class KeptLocalTimes
{
public:
    static KeptLocalTimes& get()
    {
        static thread_local KeptLocalTimes kept;
        const std::time_t now = std::time(nullptr);
        if (now != kept._second || kept._made.size() + kept._epoch.size() > 8192) {
            kept._made.clear();
            kept._epoch.clear();
            kept._second = now;
        }
        return kept;
    }

    /// QDateTime(date, time) for a whole-second time.
    QDateTime make(const QDate& date, const QTime& time)
    {
        const qint64 key = wallSeconds(date, time);
        auto found = _made.constFind(key);
        if (found == _made.constEnd())
            found = _made.insert(key, QDateTime(date, time));
        return found.value();
    }

    /// time.toMSecsSinceEpoch() for a valid local time.
    qint64 mSecsSinceEpoch(const QDateTime& time)
    {
        const QTime clock = time.time();
        // A time shown twice when summer time ends is told apart by its flag.
        const qint64 key = wallSeconds(time.date(), clock) * 2 + (time.isDaylightTime() ? 1 : 0);
        auto found = _epoch.constFind(key);
        if (found == _epoch.constEnd())
            found = _epoch.insert(key, time.toMSecsSinceEpoch() - clock.msec());
        return found.value() + clock.msec();
    }

private:
    static qint64 wallSeconds(const QDate& date, const QTime& time)
    {
        return date.toJulianDay() * 86400 + time.msecsSinceStartOfDay() / 1000;
    }

    std::time_t _second = 0;
    QHash<qint64, QDateTime> _made;
    QHash<qint64, qint64> _epoch;
};

/// What `read` gives for the top-level element of the options text.
template <typename Read>
auto withOptions(const QString& options, Read read) -> decltype(read(std::declval<KJSONElement&>()))
{
    decltype(read(std::declval<KJSONElement&>())) result{};
    jqReadOptionsJson(options, [&](KJSONElement& top) { result = read(top); });
    return result;
}

/// A member's value as text: strings unchanged, numbers with up to 15
/// significant digits, booleans as "true"/"false"; empty for anything else.
QString textOf(const KJSONElement& member)
{
    const QVariant value = jqJsonValue(member);
    if (value.type() == QVariant::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.type() == QVariant::Double)
        return QString::number(value.toDouble(), 'g', 15);
    return value.toString();
}

QString stringOf(KJSONElement& top, const QString& name)
{
    if (!top.hasObject(name))
        return QString();
    return textOf(top.namedObject(name));
}

QString stringMember(const QString& options, const QString& name)
{
    return withOptions(options, [&](KJSONElement& top) { return stringOf(top, name); });
}

int validateSslOf(KJSONElement& top)
{
    if (!top.hasObject(QStringLiteral("validate_ssl")))
        return 0;
    const QVariant value = jqJsonValue(top.namedObject(QStringLiteral("validate_ssl")));
    if (value.type() == QVariant::Bool)
        return value.toBool() ? 1 : 0;
    if (value.type() == QVariant::Double)
        return qRound(value.toDouble());
    return value.toString().trimmed().toInt();
}

QList<QString> envOf(KJSONElement& top)
{
    QList<QString> env;
    if (!top.hasObject(QStringLiteral("env")))
        return env;
    KJSONElement object = top.namedObject(QStringLiteral("env"));
    for (KJSONElement member = object.firstChild(); member.isOk(); member = object.nextChild()) {
        const QString value = textOf(member);
        env.append(QStringLiteral("%1=%2").arg(member.objectName(), value));
    }
    return env;
}
/// The first 19 characters of `text` (it has as many) in the stored form
/// "yyyy-MM-dd HH:mm:ss"; an invalid date-time when they are not. Read by
/// hand: Qt's format parser costs tens of microseconds per call, and the
/// scheduler and every job creation with a run time read these.
QDateTime dateOfStoredForm(const QString& text)
{
    static const char form[] = "dddd-dd-dd dd:dd:dd";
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
    return KeptLocalTimes::get().make(date, time);
}
} // namespace

QString jqFormatDate(const QDateTime& time)
{
    if (!time.isValid())
        return QString();
    return time.toString(QLatin1String(kDateFormat));
}

QDateTime jqParseDate(const QString& text)
{
    return text.size() == 19 ? dateOfStoredForm(text) : QDateTime();
}

QDateTime jqParseDateFromDb(const QString& text)
{
    if (text.isEmpty())
        return QDateTime();
    if (text.size() >= 19) {
        const QDateTime time = dateOfStoredForm(text);
        if (time.isValid())
            return time;
    }
    QDateTime parsed = QDateTime::fromString(text.left(19), QLatin1String(kDateFormat));
    if (!parsed.isValid())
        parsed = QDateTime::fromString(text, Qt::ISODate);
    return parsed;
}

qint64 jqMSecsSinceEpoch(const QDateTime& time)
{
    if (time.timeSpec() != Qt::LocalTime || !time.isValid())
        return time.toMSecsSinceEpoch();
    return KeptLocalTimes::get().mSecsSinceEpoch(time);
}

bool jqFailedStatus(int status)
{
    return status == 5 || status == 6 || status == 7 || (status >= 11 && status <= 16);
}

QStringList jqCompletedStatusList()
{
    return {QStringLiteral("3"), QStringLiteral("4")};
}

QStringList jqFailedStatusList()
{
    QStringList list;
    for (int status = 0; status <= 16; ++status)
        if (jqFailedStatus(status))
            list << QString::number(status);
    return list;
}

int jqGetValidateSslFromOptionsJson(const QString& options)
{
    return withOptions(options, [](KJSONElement& top) { return validateSslOf(top); });
}

QString jqGetNodeNameFromOptionsJson(const QString& options)
{
    return stringMember(options, QStringLiteral("node_name"));
}

QString jqGetExecutableFromOptionsJson(const QString& options)
{
    return stringMember(options, QStringLiteral("executable"));
}

QString jqGetWorkingDirFromOptionsJson(const QString& options)
{
    return stringMember(options, QStringLiteral("working_dir"));
}

QList<QString> jqGetEnvFromOptionsJson(const QString& options)
{
    return withOptions(options, [](KJSONElement& top) { return envOf(top); });
}

void jqReadJobOptions(const QString& options, int& validateSsl, QString& nodeName, QList<QString>& env,
                      QString& executable, QString& workingDir)
{
    // A row without options (NULL) has none: it must not fail every read of
    // its queue's jobs.
    if (options.isEmpty()) {
        validateSsl = 0;
        nodeName.clear();
        env.clear();
        executable.clear();
        workingDir.clear();
        return;
    }
    withOptions(options, [&](KJSONElement& top) {
        validateSsl = validateSslOf(top);
        nodeName = stringOf(top, QStringLiteral("node_name"));
        env = envOf(top);
        executable = stringOf(top, QStringLiteral("executable"));
        workingDir = stringOf(top, QStringLiteral("working_dir"));
        return 0;
    });
}

QVariant jqJsonValue(const KJSONElement& member)
{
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

void jqReadOptionsJson(const QString& options, const std::function<void(KJSONElement&)>& read)
{
    KJSONRoot root(options.toUtf8());
    KJSONElement top(nullptr);
    try {
        top = root.toElement();
    } catch (KException&) {
        throw KException(QStringLiteral("Cannot parse json at 'options': %1. %2").arg(options, root.errorString()));
    }
    read(top);
}

QString jqQueueNameNormalized(const QString& name)
{
    if (name.isNull())
        return QString(QLatin1String(""));
    return name.trimmed();
}

QString idsToBindedValue(const QList<qint64>& ids)
{
    QString text;
    for (int i = 0; i < ids.size(); ++i) {
        if (i)
            text += QLatin1Char(',');
        text += QString::number(ids.at(i));
    }
    return text;
}
