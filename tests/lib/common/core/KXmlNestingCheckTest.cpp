// The one-pass check that XML text passes before a reader whose work recurses
// with the nesting (the DOM, the simple SAX reader) is given it.
#include "KXmlNestingCheck.h"

#include <gtest/gtest.h>

namespace
{
QByteArray nested(int levels, const QByteArray& prologue = QByteArray())
{
    return prologue + "<r>" + QByteArray("<x>").repeated(levels - 1) + QByteArray("</x>").repeated(levels - 1) + "</r>";
}
} // namespace

TEST(KXmlNestingCheck, RefusesTextsNestedTooDeepOrNotWellFormedAndSaysWhereAndWhy)
{
    struct Case
    {
        const char* title;
        QByteArray xml;
        KXmlNestingCheck::Result result;
        const char* error;
        int line;
    };
    const Case cases[] = {
        {"at the limit", nested(256), KXmlNestingCheck::Readable, "", 0},
        {"one past it", nested(257), KXmlNestingCheck::TooDeep, "XML elements nested deeper than 256 levels", 1},
        {"far past it", nested(200000), KXmlNestingCheck::TooDeep, "XML elements nested deeper than 256 levels", 1},
        {"deep on a later line", "<r>\n\n" + nested(300), KXmlNestingCheck::TooDeep,
         "XML elements nested deeper than 256 levels", 3},
        // Prefixes are names: an undeclared one hides nothing.
        {"undeclared prefix", "<k:r>" + nested(300) + "</k:r>", KXmlNestingCheck::TooDeep,
         "XML elements nested deeper than 256 levels", 1},
        // Internal entities count with what they expand to.
        {"nesting in an entity", "<!DOCTYPE r [<!ENTITY e \"" + QByteArray("<x>").repeated(300) +
                                     QByteArray("</x>").repeated(300) + "\">]><r>&e;</r>",
         KXmlNestingCheck::TooDeep, "XML elements nested deeper than 256 levels", 1},
        // A text the check cannot read is not handed on: what follows the
        // fault could be nested without end.
        {"unknown encoding", nested(300, "<?xml version=\"1.0\" encoding=\"bogus\"?>"), KXmlNestingCheck::NotWellFormed,
         "", 1},
        {"cut short", "<r><x>", KXmlNestingCheck::NotWellFormed, "", 1},
        {"empty", "", KXmlNestingCheck::NotWellFormed, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        QString error = QStringLiteral("untouched");
        int line = -1;
        EXPECT_EQ(KXmlNestingCheck::check(c.xml, &error, &line), c.result);
        if (c.result == KXmlNestingCheck::Readable) {
            EXPECT_EQ(error, QStringLiteral("untouched"));
            EXPECT_EQ(line, -1);
        } else {
            if (*c.error) {
                EXPECT_EQ(error, QLatin1String(c.error));
            } else {
                EXPECT_FALSE(error.isEmpty());
            }
            EXPECT_EQ(line, c.line);
        }
        // Decoded text reads alike.
        EXPECT_EQ(KXmlNestingCheck::check(QString::fromUtf8(c.xml)), c.result);
    }
    EXPECT_EQ(KXmlNestingCheck::check(nested(10), nullptr, nullptr, nullptr, 9), KXmlNestingCheck::TooDeep);
    EXPECT_EQ(KXmlNestingCheck::describe(QStringLiteral("why"), 7), QStringLiteral("why (line 7)"));
}
