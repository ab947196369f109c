// The join-cluster record: its JSON form in both directions, and the payloads
// it refuses because their values could rewrite the ini files they reach.
#include "NCAJoinClusterInfo.h"

#include "KException.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

namespace
{
// The seven connection keys, with one key replaced, added or dropped.
QString payload(const QJsonObject& changes = QJsonObject(), const QStringList& drop = QStringList())
{
    QJsonObject o{{"database_host", "db1.local"}, {"database_name", "kovo"}, {"user", "kovo_user"},
                  {"password", "p4ss word"},      {"database_port", "3307"},  {"node_ip", "10.0.0.5"},
                  {"node_name", "web-5"}};
    for (auto it = changes.begin(); it != changes.end(); ++it)
        o.insert(it.key(), it.value());
    for (const QString& key : drop)
        o.remove(key);
    return QString::fromUtf8(QJsonDocument(o).toJson());
}

TEST(NCAJoinClusterInfo, TheEmptyRecord)
{
    const NCAJoinClusterInfo info;
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.auditId, -1);
    EXPECT_EQ(info.creationTime, 0);
    EXPECT_FALSE(info.upgradeFrom56);
    EXPECT_TRUE(info.dbType.isEmpty());
}

TEST(NCAJoinClusterInfo, TheSevenConnectionKeysAloneGiveAValidRecord)
{
    const NCAJoinClusterInfo info(payload(QJsonObject(), {QStringLiteral("database_port")}));
    ASSERT_TRUE(info.valid) << info.errorText.toStdString();
    EXPECT_EQ(info.dbHost, QStringLiteral("db1.local"));
    EXPECT_EQ(info.dbSchemaName, QStringLiteral("kovo"));
    EXPECT_EQ(info.dbUser, QStringLiteral("kovo_user"));
    EXPECT_EQ(info.dbPassword, QStringLiteral("p4ss word"));
    EXPECT_EQ(info.dbPort, QStringLiteral("3306"));
    EXPECT_EQ(info.dbType, QStringLiteral("MYSQL"));
    EXPECT_EQ(info.nodeIp, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(info.nodeName, QStringLiteral("web-5"));
    EXPECT_EQ(info.auditId, -1);
    EXPECT_EQ(info.creationTime, 0);
    EXPECT_TRUE(info.auditUserName.isEmpty());
    EXPECT_TRUE(info.extraData.isEmpty());
    EXPECT_FALSE(info.upgradeFrom56);
}

TEST(NCAJoinClusterInfo, AuditFieldsAreReadInOrderUntilOneFails)
{
    const NCAJoinClusterInfo full(payload({{"auditId", "17"},
                                           {"username", "admin"},
                                           {"remoteAddr", "10.9.9.9"},
                                           {"baseUrl", "http://gui"},
                                           {"creationTime", 1700000000},
                                           {"extraData", QJsonObject{{"k", "v"}}},
                                           {"upgradeFrom56", false}}));
    ASSERT_TRUE(full.valid);
    EXPECT_EQ(full.auditId, 17);
    EXPECT_EQ(full.auditUserName, QStringLiteral("admin"));
    EXPECT_EQ(full.remoteAddr, QStringLiteral("10.9.9.9"));
    EXPECT_EQ(full.baseUrl, QStringLiteral("http://gui"));
    EXPECT_EQ(full.creationTime, 1700000000);
    EXPECT_EQ(full.extraData, QStringLiteral("{\n\t\"k\":\t\"v\"\n}"));
    EXPECT_TRUE(full.upgradeFrom56); // only presence counts

    // A number where a string belongs stops the optional fields, not validity.
    const NCAJoinClusterInfo numeric(payload({{"auditId", 17}, {"username", "admin"}, {"upgradeFrom56", true}}));
    EXPECT_TRUE(numeric.valid);
    EXPECT_EQ(numeric.auditId, -1);
    EXPECT_TRUE(numeric.auditUserName.isEmpty());
    EXPECT_FALSE(numeric.upgradeFrom56);
    EXPECT_EQ(numeric.errorText, QStringLiteral("Element auditId is not of  type string"));

    EXPECT_EQ(NCAJoinClusterInfo(payload({{"auditId", "x"}})).auditId, 0);
}

TEST(NCAJoinClusterInfo, InvalidPayloads)
{
    const struct
    {
        const char* name;
        QString json;
        QString error;
    } cases[] = {
        {"missing node_name", payload(QJsonObject(), {QStringLiteral("node_name")}),
         QStringLiteral("Could not find named object 'node_name'")},
        {"missing database_host", payload(QJsonObject(), {QStringLiteral("database_host")}),
         QStringLiteral("Could not find named object 'database_host'")},
        {"numeric port", payload({{"database_port", 3306}}),
         QStringLiteral("Element database_port is not of  type string")},
        {"line break in the password", payload({{"password", "x\nkovo.database.host_name=evil"}}), QString()},
        {"carriage return in the user", payload({{"user", "u\r"}}), QString()},
        {"quote in the schema", payload({{"database_name", "k\"ovo"}}), QString()},
        {"quote in the node name", payload({{"node_name", "a\"b"}}), QString()},
        {"port zero", payload({{"database_port", "0"}}), QString()},
        {"port too large", payload({{"database_port", "65536"}}), QString()},
        {"port not a number", payload({{"database_port", "33x"}}), QString()},
        {"@ in the host", payload({{"database_host", "a@b"}}), QString()},
        {"@ in the schema", payload({{"database_name", "s@1"}}), QString()},
    };
    for (const auto& c : cases) {
        const NCAJoinClusterInfo info(c.json);
        EXPECT_FALSE(info.valid) << c.name;
        EXPECT_FALSE(info.errorText.isEmpty()) << c.name;
        if (!c.error.isEmpty()) {
            EXPECT_EQ(info.errorText, c.error) << c.name;
        }
    }
    // Fields read before the failure keep their values.
    const NCAJoinClusterInfo partial(payload(QJsonObject(), {QStringLiteral("node_name")}));
    EXPECT_EQ(partial.nodeIp, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(partial.dbPort, QStringLiteral("3307"));

    // Port 65535 and "@" outside host and schema are fine.
    EXPECT_TRUE(NCAJoinClusterInfo(payload({{"database_port", "65535"}, {"password", "a@b"}})).valid);
}

TEST(NCAJoinClusterInfo, NotJsonThrows)
{
    try {
        NCAJoinClusterInfo info(QStringLiteral("not json {"));
        FAIL() << "no exception";
    } catch (const KException& e) {
        EXPECT_STREQ(e.what(), "NULL json pointer!");
    }
}

TEST(NCAJoinClusterInfo, ToStringWritesTheConnectionValuesOnlyAndParsesBack)
{
    const NCAJoinClusterInfo info(payload({{"auditId", "17"}, {"username", "admin"}, {"upgradeFrom56", 1}}));
    const QString text = info.toString();
    const QJsonObject written = QJsonDocument::fromJson(text.toUtf8()).object();
    EXPECT_EQ(written.keys().size(), 7);
    for (const char* absent : {"auditId", "username", "upgradeFrom56", "database_type", "valid"})
        EXPECT_FALSE(written.contains(QLatin1String(absent))) << absent;
    EXPECT_TRUE(text.indexOf(QLatin1String("database_host")) < text.indexOf(QLatin1String("node_name")));

    const NCAJoinClusterInfo again(text);
    ASSERT_TRUE(again.valid);
    EXPECT_EQ(again.dbHost, info.dbHost);
    EXPECT_EQ(again.dbSchemaName, info.dbSchemaName);
    EXPECT_EQ(again.dbUser, info.dbUser);
    EXPECT_EQ(again.dbPassword, info.dbPassword);
    EXPECT_EQ(again.dbPort, info.dbPort);
    EXPECT_EQ(again.nodeIp, info.nodeIp);
    EXPECT_EQ(again.nodeName, info.nodeName);
    EXPECT_EQ(again.dbType, QStringLiteral("MYSQL"));
}
} // namespace
