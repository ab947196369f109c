// Parameter declarations read from descriptor elements, their form-ini lines
// byte for byte, and the stored ";#*" form of parameter values.
#include "KDCommon.h"
#include "KDPackageParameter.h"
#include "KDPackageParameterChoice.h"
#include "KDPackageParameters.h"
#include "KException.h"
#include "TestLogCapture.h"

#include <QtXml/QDomDocument>

#include <gtest/gtest.h>

#include <memory>

namespace
{
std::unique_ptr<KDPackageParameter> declare(const QString& xml)
{
    QDomDocument doc;
    QString error;
    EXPECT_TRUE(doc.setContent(xml, &error)) << error.toStdString();
    return std::unique_ptr<KDPackageParameter>(KDPackageParameter::fromXml(doc.documentElement()));
}

QStringList lines(const QString& xml)
{
    return declare(xml)->toKovoFormIni();
}
} // namespace

TEST(KDPackageParameter, KindsFollowTheTypeAttribute)
{
    struct Case {
        const char* type;
        KDPackageParameter::PARAMETER_TYPE kind;
        const char* typeLine;
    } cases[] = {
        {"string", KDPackageParameter::TYPE_TEXT, "text"},
        {"number", KDPackageParameter::TYPE_TEXT, "text"},
        {"email", KDPackageParameter::TYPE_TEXT, "text"},
        {"hostname", KDPackageParameter::TYPE_TEXT, "text"},
        {"timezone", KDPackageParameter::TYPE_TEXT, "text"},
        {"choice", KDPackageParameter::TYPE_CHOICE, "select"},
        {"password", KDPackageParameter::TYPE_PASSWORD, "password"},
        {"checkbox", KDPackageParameter::TYPE_CHECKBOX, "checkbox"},
        {"hidden", KDPackageParameter::TYPE_HIDDEN, "hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto param = declare(QStringLiteral("<parameter id=\"p\" display=\"G.L\" type=\"%1\"/>").arg(c.type));
        EXPECT_EQ(param->getId(), QStringLiteral("p"));
        EXPECT_EQ(param->getType(), c.kind);
        EXPECT_TRUE(param->toKovoFormIni().contains(QStringLiteral("elements.p.type=\"%1\"").arg(c.typeLine)));
    }
}

TEST(KDPackageParameter, UnknownOrMissingTypeGivesAnEmptyIdAndAnErrorLine)
{
    TestLogCapture log;
    const KDebug::StreamId saved = KD_LOG;
    KD_LOG = log.id();
    auto unknown = declare(QStringLiteral("<parameter id=\"db\" type=\"String\"/>"));
    auto missing = declare(QStringLiteral("<parameter id=\"x\"/>"));
    KD_LOG = saved;
    EXPECT_TRUE(unknown->getId().isEmpty());
    EXPECT_TRUE(missing->getId().isEmpty());
    EXPECT_TRUE(unknown->getDefaultValue().isNull());
    ASSERT_EQ(log.linesWith(QStringLiteral("Unknown parameter type for")).size(), 2);
    EXPECT_TRUE(log.linesWith(QStringLiteral("Unknown parameter type for db - String")).size() == 1) << log.text().toStdString();
    EXPECT_TRUE(log.text().contains(QStringLiteral("ERROR")));
}

TEST(KDPackageParameter, TextRendersEveryCommonLine)
{
    EXPECT_EQ(lines(QStringLiteral("<parameter id=\"db_host\" display=\"Database Connection.Host\" type=\"string\" "
                                   "required=\"true\"><description>\n   The host name  \n</description></parameter>")),
              (QStringList{
                  QStringLiteral("; Host"),
                  QStringLiteral("elements.db_host.options.label=\"Host:\""),
                  QStringLiteral("elements.db_host.options.required=true"),
                  QStringLiteral("elements.db_host.options.description=\"The host name\""),
                  QStringLiteral("elements.db_host.options.value=\"\""),
                  QStringLiteral("elements.db_host.type=\"text\""),
              }));
}

TEST(KDPackageParameter, RequiredIsTrueOnlyForLowerCaseTrue)
{
    for (const char* attr : {"required=\"TRUE\"", "required=\"True\"", "required=\"1\"", ""}) {
        SCOPED_TRACE(attr);
        const QStringList out = lines(QStringLiteral("<parameter id=\"a\" display=\"A\" type=\"string\" %1/>").arg(attr));
        EXPECT_EQ(out.at(2), QStringLiteral("elements.a.options.required=false"));
    }
}

TEST(KDPackageParameter, DisplayEndingInAFullStopGivesAnEmptyLabel)
{
    const QStringList out = lines(QStringLiteral("<parameter id=\"a\" display=\"Group.\" type=\"checkbox\">"
                                                 "<defaultvalue> on </defaultvalue></parameter>"));
    EXPECT_EQ(out, (QStringList{
                       QStringLiteral("; "),
                       QStringLiteral("elements.a.options.label=\":\""),
                       QStringLiteral("elements.a.options.required=false"),
                       // the default value is kept untrimmed
                       QStringLiteral("elements.a.options.value=\" on \""),
                       QStringLiteral("elements.a.type=\"checkbox\""),
                   }));
}

TEST(KDPackageParameter, ChoiceListsItsOptionsBeforeTheSelectLine)
{
    auto param = declare(QStringLiteral("<parameter id=\"tz\" display=\"Zone\" type=\"choice\"><defaultvalue>GMT"
                                        "</defaultvalue><validation><enums><enum>GMT</enum><enum>other</enum>"
                                        "</enums></validation></parameter>"));
    EXPECT_EQ(static_cast<KDPackageParameterChoice*>(param.get())->getPossibleValues(),
              (QStringList{QStringLiteral("GMT"), QStringLiteral("other")}));
    EXPECT_EQ(param->toKovoFormIni(), (QStringList{
                                          QStringLiteral("; Zone"),
                                          QStringLiteral("elements.tz.options.label=\"Zone:\""),
                                          QStringLiteral("elements.tz.options.required=false"),
                                          QStringLiteral("elements.tz.options.value=\"GMT\""),
                                          QStringLiteral("elements.tz.options.multiOptions.GMT=\"GMT\""),
                                          QStringLiteral("elements.tz.options.multiOptions.other=\"other\""),
                                          QStringLiteral("elements.tz.type=\"select\""),
                                      }));
    // A choice without validation has no options; a comment node adds an empty one.
    EXPECT_EQ(lines(QStringLiteral("<parameter id=\"c\" type=\"choice\"/>")).size(), 5);
    auto withComment = declare(QStringLiteral("<parameter id=\"c\" type=\"choice\"><validation><enums><!-- x -->"
                                              "<enum>a</enum></enums></validation></parameter>"));
    EXPECT_EQ(static_cast<KDPackageParameterChoice*>(withComment.get())->getPossibleValues(),
              (QStringList{QStringLiteral(""), QStringLiteral("a")}));
}

TEST(KDPackageParameter, HiddenAndPasswordRenderTheirOwnLines)
{
    EXPECT_EQ(lines(QStringLiteral("<parameter id=\"h\" display=\"G.Secret key\" type=\"hidden\" required=\"true\">"
                                   "<defaultvalue>abc</defaultvalue><description>d</description></parameter>")),
              (QStringList{
                  QStringLiteral("; Secret key"),
                  QStringLiteral("elements.h.type=\"hidden\""),
                  QStringLiteral("elements.h.options.value=\"abc\""),
              }));
    // The descriptor's default value of a password is never used.
    EXPECT_EQ(lines(QStringLiteral("<parameter id=\"pw\" display=\"Password\" type=\"password\">"
                                   "<defaultvalue>secret</defaultvalue></parameter>")),
              (QStringList{
                  QStringLiteral("; Password"),
                  QStringLiteral("elements.pw.options.label=\"Password:\""),
                  QStringLiteral("elements.pw.options.required=false"),
                  QStringLiteral("elements.pw.options.value=\"\""),
                  QStringLiteral("elements.pw.type=\"password\""),
              }));
}

TEST(KDPackageParameter, PlaceholdersInsideValuesAreNotExpanded)
{
    EXPECT_EQ(lines(QStringLiteral("<parameter id=\"p%2\" display=\"%1\" type=\"string\">"
                                   "<defaultvalue>100%3 \"q\"</defaultvalue></parameter>")),
              (QStringList{
                  QStringLiteral("; %1"),
                  QStringLiteral("elements.p%2.options.label=\"%1:\""),
                  QStringLiteral("elements.p%2.options.required=false"),
                  QStringLiteral("elements.p%2.options.value=\"100%3 \"q\"\""),
                  QStringLiteral("elements.p%2.type=\"text\""),
              }));
}

TEST(KDPackageParameter, CommonPartOmitsUnsetDescriptionAndValue)
{
    const KDPackageParameter bare(QStringLiteral("x"), KDPackageParameter::TYPE_TEXT, QStringLiteral("X"), false,
                                  QString(), QString());
    EXPECT_EQ(bare.toKovoFormIni(), (QStringList{QStringLiteral("; X"), QStringLiteral("elements.x.options.label=\"X:\""),
                                                 QStringLiteral("elements.x.options.required=false")}));
}

TEST(KDPackageParameters, SerializedFormRoundTrips)
{
    KDPackageParameters params;
    params.addParam(QStringLiteral("b"), QStringLiteral("x"));
    params.addParam(QStringLiteral("a"), QStringLiteral("1"));
    EXPECT_EQ(params.serialize(), QStringLiteral("a;#*1;#*b;#*x"));
    EXPECT_EQ(KDPackageParameters::fromSerialized(params.serialize()), params);
    EXPECT_EQ(KDPackageParameters().serialize(), QString());

    // Values next to the separator's own characters still come back whole.
    KDPackageParameters near;
    near.addParam(QStringLiteral("k;"), QStringLiteral("v;#"));
    near.addParam(QStringLiteral("*k"), QStringLiteral("#*v;"));
    near.addParam(QStringLiteral("empty"), QStringLiteral(""));
    const KDPackageParameters back = KDPackageParameters::fromSerialized(near.serialize());
    EXPECT_EQ(back, near);
    EXPECT_TRUE(back.hasValue(QStringLiteral("empty")));
}

TEST(KDPackageParameters, SerializeRefusesWhatCouldNotComeBack)
{
    struct Case {
        QString name;
        QString value;
        const char* expected;
    } cases[] = {
        {QStringLiteral("a;#*b"), QStringLiteral("v"), "Cannot store the deployment parameter 'a;#*b': its name holds \";#*\""},
        {QStringLiteral("pw"), QStringLiteral("x;#*y"), "Cannot store the value of the deployment parameter 'pw': it holds \";#*\""},
        {QString(), QStringLiteral("v"), "Cannot store a deployment parameter without a name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        KDPackageParameters params;
        params.addParam(QStringLiteral("first"), QStringLiteral("1"));
        params.addParam(c.name, c.value);
        try {
            params.serialize();
            ADD_FAILURE() << "no exception";
        } catch (const KException& e) {
            EXPECT_STREQ(e.what(), c.expected);
            // the refused value is never echoed
            EXPECT_EQ(QString::fromUtf8(e.what()).contains(QStringLiteral("x;#*y")), false);
        }
    }
}

TEST(KDPackageParameters, FromSerializedDropsIncompletePairs)
{
    struct Case {
        const char* text;
        QMap<QString, QString> expected;
    } cases[] = {
        {"", {}},
        {"a;#*1;#*b", {{"a", "1"}}},
        {";#*1;#*b;#*2", {{"b", "2"}}},
        {"a;#*1;#*a;#*2", {{"a", "2"}}},
        {"a;#*;#*b;#*", {{"a", ""}, {"b", ""}}},
        {"lonely", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const KDPackageParameters params = KDPackageParameters::fromSerialized(QString::fromUtf8(c.text));
        QMap<QString, QString> got;
        for (auto it = params.begin(); it != params.end(); ++it)
            got.insert(it.key(), it.value());
        EXPECT_EQ(got, c.expected);
    }
    EXPECT_TRUE(KDPackageParameters().getValue(QStringLiteral("none")).isNull());
}

TEST(KDPackageParameters, ToStringMasksPasswordsInNameOrder)
{
    KDPackageParameters params;
    params.addParam(QStringLiteral("user"), QStringLiteral("root"));
    params.addParam(QStringLiteral("DB_PASSWORD"), QStringLiteral("abcde"));
    params.addParam(QStringLiteral("adminPassword2"), QStringLiteral("xy"));
    EXPECT_EQ(params.toString(), QStringLiteral("DB_PASSWORD='*****', adminPassword2='**', user='root'"));
    EXPECT_EQ(KDPackageParameters().toString(), QString());
}
