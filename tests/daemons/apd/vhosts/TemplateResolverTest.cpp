// The template resolver: placeholders, comment lines, unbound names, text
// that only looks like a placeholder, line ends and repeated resolution.
#include "../../../lib/deployment/DeploymentLogTest.h"
#include "TemplateResolver.h"
#include "TestFiles.h"

#include <QtCore/QBuffer>

namespace
{
class TemplateResolverTest : public DeploymentLogTest
{
protected:
    /// The output of one resolution of `text` with x=X, y=Y and v=${y}.
    static QString resolved(QString text)
    {
        TemplateResolver resolver;
        resolver.setTemplate(&text);
        resolver.bindParam(QStringLiteral("x"), QStringLiteral("X"));
        resolver.bindParam(QStringLiteral("y"), QStringLiteral("Y"));
        resolver.bindParam(QStringLiteral("v"), QStringLiteral("${y}"));
        resolver.bindParam(QString::fromUtf8("gr\xc3\xb6\xc3\x9f" "e"), QStringLiteral("L"));
        QString output;
        QTextStream stream(&output);
        resolver.resolve(stream);
        return output;
    }
};
} // namespace

TEST_F(TemplateResolverTest, PlaceholdersAreReplacedAndEverythingElseIsCopied)
{
    const QList<QPair<QString, QString>> cases{
        {"before ${x} ${y} after", "before X Y after\n"},
        {"${x}${y}", "XY\n"},
        // A comment line, also after blanks, keeps its placeholders.
        {"  # ${x} stays", "  # ${x} stays\n"},
        {"a # ${x}", "a # X\n"},
        // Text that does not match the pattern.
        {"${} $ {x} ${a-b} {x} $x", "${} $ {x} ${a-b} {x} $x\n"},
        // Only the inner placeholder of a nesting; a dollar sign before one stays.
        {"${${x}}", "${X}\n"},
        {"$${x}", "$X\n"},
        // A value is written literally, never searched again.
        {"${v}", "${y}\n"},
        // Names are case-sensitive; letters beyond ASCII are word characters.
        {"${X}", "${X}\n"},
        {QString::fromUtf8("${gr\xc3\xb6\xc3\x9f" "e}"), "L\n"},
        // Line ends: CR LF pairs become LF, a last line without one gets one.
        {"a\r\nb\r\n${x}", "a\nb\nX\n"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolved(c.first), c.second) << c.first.toStdString();
}

TEST_F(TemplateResolverTest, AnUnboundPlaceholderStaysAndIsLoggedOncePerOccurrence)
{
    EXPECT_EQ(resolved(QStringLiteral("${missing} and ${other} and ${x}")),
              QStringLiteral("${missing} and ${other} and X\n"));
    EXPECT_EQ(log.linesWith(QStringLiteral("NOTICE] Placeholder missing is not defined")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("NOTICE] Placeholder other is not defined")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Placeholder x")).size(), 0);
}

TEST_F(TemplateResolverTest, EachResolutionReadsTheWholeTemplateWithTheBindingsOfTheMoment)
{
    QByteArray bytes("port ${port}\nname ${name}");
    QBuffer device(&bytes);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    TemplateResolver resolver;
    resolver.setTemplate(&device);
    resolver.bindParam(QStringLiteral("port"), 8080);
    resolver.bindParam(QStringLiteral("name"), QStringLiteral("a"));
    EXPECT_EQ(resolver.getValue(QStringLiteral("port")), QStringLiteral("8080"));
    EXPECT_TRUE(resolver.getValue(QStringLiteral("unbound")).isNull());
    QString output;
    QTextStream stream(&output);
    resolver.resolve(stream);
    resolver.bindParam(QStringLiteral("port"), -1);
    resolver.resolve(stream);
    EXPECT_EQ(output, QStringLiteral("port 8080\nname a\nport -1\nname a\n"));

    // Into a file by name: created, and replaced on the next resolution.
    const QString file = path(QStringLiteral("out.conf"));
    TestFiles::write(file, "an older and much longer content\n");
    ASSERT_TRUE(resolver.resolve(file));
    EXPECT_EQ(TestFiles::read(file), QByteArray("port -1\nname a\n"));
    EXPECT_FALSE(resolver.resolve(path(QStringLiteral("missing/out.conf"))));

    // Without a template: no output, no error.
    TemplateResolver empty;
    QString none;
    QTextStream noneStream(&none);
    empty.resolve(noneStream);
    EXPECT_TRUE(none.isEmpty());
}
