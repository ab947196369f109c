/*
 * Reads a join request from JSON, checks its connection values and can write those values back as
 * JSON. The connection values are read and checked first; the record is marked valid once they
 * pass, and the optional audit details are read after that.
 */
#include "NCAJoinClusterInfo.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"

NCAJoinClusterInfo::NCAJoinClusterInfo() : valid(false), auditId(-1), creationTime(0), upgradeFrom56(false) {}

// Delegating to the default constructor gives each field a defined value, even when parsing stops
// early.
NCAJoinClusterInfo::NCAJoinClusterInfo(const QString& json) : NCAJoinClusterInfo()
{
    // Parsing stays outside the try block, so a text that is not JSON reaches the caller as an
    // exception instead of ending up in errorText.
    KJSONRoot root(json);
    KJSONElement top = root.toElement();
    try {
        // The type is fixed and not taken from the JSON.
        dbType = QStringLiteral("MYSQL");
        dbHost = top.namedObject(QStringLiteral("database_host")).toString();
        dbSchemaName = top.namedObject(QStringLiteral("database_name")).toString();
        dbUser = top.namedObject(QStringLiteral("user")).toString();
        dbPassword = top.namedObject(QStringLiteral("password")).toString();
        // The port is kept as text; a request without one gets "3306", which then goes through the
        // same check.
        dbPort = top.hasObject(QStringLiteral("database_port"))
                     ? top.namedObject(QStringLiteral("database_port")).toString()
                     : QStringLiteral("3306");
        nodeIp = top.namedObject(QStringLiteral("node_ip")).toString();
        nodeName = top.namedObject(QStringLiteral("node_name")).toString();
        const QString unsafe = unsafeValueReason();
        if (!unsafe.isEmpty()) {
            errorText = unsafe;
            return;
        }
        valid = true;

        if (top.hasObject(QStringLiteral("auditId"))) {
            bool ok = false;
            // "17" gives 17 and "abc" gives 0, while a missing key leaves -1.
            const int id = top.namedObject(QStringLiteral("auditId")).toString().toInt(&ok, 10);
            auditId = ok ? id : 0;
        }
        // A missing key leaves the field empty and is no error.
        const auto optionalText = [&top](const char* key, QString& field) {
            const QString name = QString::fromLatin1(key);
            if (top.hasObject(name))
                field = top.namedObject(name).toString();
        };
        optionalText("username", auditUserName);
        optionalText("requestInterface", requestInterface);
        optionalText("remoteAddr", remoteAddr);
        optionalText("auditType", auditType);
        optionalText("baseUrl", baseUrl);
        if (top.hasObject(QStringLiteral("creationTime")))
            creationTime = top.namedObject(QStringLiteral("creationTime")).toInt();
        // Kept as formatted JSON text, so a nested object survives whole.
        if (top.hasObject(QStringLiteral("extraData")))
            extraData = top.namedObject(QStringLiteral("extraData")).format(true);
        // The key's presence decides; its value is not read.
        upgradeFrom56 = top.hasObject(QStringLiteral("upgradeFrom56"));
    } catch (const KException& e) {
        errorText = QString::fromUtf8(e.what());
    }
}

NCAJoinClusterInfo::~NCAJoinClusterInfo() = default;

// Stops at the first fault found. For a forbidden character the reason names the JSON key and not
// the value, so a password is not repeated in errorText.
QString NCAJoinClusterInfo::unsafeValueReason() const
{
    const struct
    {
        const char* key;
        const QString& value;
    } values[] = {{"database_host", dbHost}, {"database_name", dbSchemaName}, {"user", dbUser},
                  {"password", dbPassword},  {"database_port", dbPort},       {"node_ip", nodeIp},
                  {"node_name", nodeName}};
    for (const auto& entry : values) {
        for (const QChar c : entry.value) {
            if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0) || c == QLatin1Char('"'))
                return QStringLiteral("Value of '%1' holds a line break, NUL or double quote")
                    .arg(QLatin1String(entry.key));
        }
    }
    bool ok = false;
    // "0" and "65536" fail the range, and "33x" or an empty text fails the conversion.
    const int port = dbPort.toInt(&ok, 10);
    if (!ok || port < 1 || port > 65535)
        return QStringLiteral("Invalid database port '%1'").arg(dbPort);
    if (dbHost.contains(QLatin1Char('@')) || dbSchemaName.contains(QLatin1Char('@')))
        return QStringLiteral("Database host and name must not hold '@'");
    return QString();
}

QString NCAJoinClusterInfo::toString() const
{
    // The keys are those the JSON constructor reads, so the result can be parsed again; the audit
    // details are left out and come back as defaults.
    KJSONRoot root(KJSONElement::Object);
    KJSONElement object = root.toElement();
    object.append(QStringLiteral("database_host"), dbHost);
    object.append(QStringLiteral("database_name"), dbSchemaName);
    object.append(QStringLiteral("user"), dbUser);
    object.append(QStringLiteral("password"), dbPassword);
    object.append(QStringLiteral("database_port"), dbPort);
    object.append(QStringLiteral("node_ip"), nodeIp);
    object.append(QStringLiteral("node_name"), nodeName);
    return object.format(true);
}
