// Names as the moved-aside line shows them: byte for byte as bash's
// ${name@Q} quotes them in the C locale, and the line itself.
#include "QuotedNames.h"

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

namespace
{
using DaemonFiles::bashQuoted;
using DaemonFiles::movedAsideLine;

/// Each name as bash quotes it, from one run of bash.
QList<QByteArray> quotedByBash(const QList<QByteArray>& names)
{
    QProcess bash;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LC_ALL overrides any LANG or LC_CTYPE inherited from the caller, so bash sees the two bytes
    // of an accented letter as two bytes, not as one printable character.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    bash.setProcessEnvironment(environment);
    // An empty IFS keeps blanks at the ends of a name, -r keeps its backslashes, and -d '' reads
    // up to a NUL, so a newline stays part of the name.
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"),
                                        QStringLiteral("while IFS= read -r -d '' n; do printf '%s\\0' \"${n@Q}\"; done")});
    QByteArray input;
    // The last name needs its NUL too: read fails at the end of input without one, and the loop
    // would drop that name.
    for (const QByteArray& name : names)
        input += name + '\0';
    bash.write(input);
    // The loop in bash ends only at the end of its input; left open, the wait below would run into
    // its timeout.
    bash.closeWriteChannel();
    if (!bash.waitForFinished(60000))
        return {};
    QList<QByteArray> quoted = bash.readAllStandardOutput().split('\0');
    // A NUL follows each name, so the split leaves one empty piece at the end: two names give
    // three pieces.
    quoted.removeLast();
    return quoted;
}

TEST(QuotedNames, EveryByteIsQuotedAsBashQuotesIt)
{
    QList<QByteArray> names;
    // Zero is left out because NUL separates the names on the way to bash and back.
    for (int byte = 1; byte < 256; ++byte) {
        names << QByteArray(1, char(byte));
        names << "a" + QByteArray(1, char(byte)) + "b";
    }
    names << "it's" << "it's\n" << "a b" << "-rf" << "--" << "nca.db\n" << "x\001\377y" << "\\'" << "$'x'"
          << "\xc3\xa9t\xc3\xa9" << QByteArray(255, 'n');
    const QList<QByteArray> expected = quotedByBash(names);
    // This stops the test if bash failed and gave an empty list, before at(i) reads past its end.
    ASSERT_EQ(expected.size(), names.size());
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(bashQuoted(names.at(i)), expected.at(i)) << names.at(i).toHex().constData();
}

TEST(QuotedNames, TheLineNamesUpToTenAndCountsMore)
{
    const QByteArray head = "moved aside from /i/var/db into /i/var/db/.taken-back-1 (only root may read it), as no "
                            "database of the installation: ";
    const QByteArray tail = "; look at them there, and remove /i/var/db/.taken-back-1 once nothing in it is wanted";
    EXPECT_EQ(movedAsideLine("/i/var/db", "/i/var/db/.taken-back-1", {"a", "b c"}, QByteArray()),
              head + "'a', 'b c'" + tail);
    QList<QByteArray> ten;
    QByteArray shown;
    for (int i = 1; i <= 10; ++i) {
        ten << "n" + QByteArray::number(i);
        shown += (i > 1 ? ", '" : "'") + ten.last() + '\'';
    }
    EXPECT_EQ(movedAsideLine("/i/var/db", "/i/var/db/.taken-back-1", ten, QByteArray()), head + shown + tail);
    QList<QByteArray> eleven = ten;
    // The eleventh name is only counted: the line still shows n1 to n10.
    eleven << "n\n11";
    EXPECT_EQ(movedAsideLine("/i/var/db", "/i/var/db/.taken-back-1", eleven, "moved-aside.txt"),
              head + "11 names, the first " + shown +
                  " (all of them, one a line, in /i/var/db/.taken-back-1/moved-aside.txt)" + tail);
    // A list that could not be written is not pointed to.
    EXPECT_EQ(movedAsideLine("/i/var/db", "/i/var/db/.taken-back-1", eleven, QByteArray()),
              head + "11 names, the first " + shown + " (no list of them all could be written there)" + tail);
}
} // namespace
