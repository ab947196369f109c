// What the engine extensions load with them: every PHP worker starts each
// one, so a library an extension lists in its dynamic section (and what that
// library lists in turn) is loaded and relocated at every worker's start.
// The MySQL client and its TLS libraries are the daemons' alone: their waits
// at a stop go through it, and no extension opens a MySQL connection of its
// own through it.
#include "TestNeededLibraries.h"

#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace
{
QStringList files(const char* list)
{
    return QString::fromUtf8(list).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

const QRegularExpression& mysqlClient()
{
    static const QRegularExpression pattern(QStringLiteral("^lib(mariadb|mysqlclient|ssl|crypto)\\.so"));
    return pattern;
}

/// The libraries of `file` that the pattern names; the C library, which
/// every one of these lists, shows the section was read.
QStringList clientLibrariesOf(const QString& file)
{
    QString error;
    const QStringList needed = TestNeededLibraries::of(file, error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_TRUE(needed.contains(QStringLiteral("libc.so.6")))
        << file.toStdString() << ": " << needed.join(QLatin1Char(' ')).toStdString();
    return needed.filter(mysqlClient());
}

TEST(ExtensionLinks, NoExtensionListsTheMySqlClientOrItsTlsLibraries)
{
    const QStringList extensions = files(KOVO_EXTENSION_FILES);
    ASSERT_FALSE(extensions.isEmpty());
    for (const QString& extension : extensions) {
        SCOPED_TRACE(QFileInfo(extension).fileName().toStdString());
        EXPECT_EQ(clientLibrariesOf(extension).join(QLatin1Char(' ')).toStdString(), "");
    }
}

// The other side of the same cut, and a check that the reading finds such a
// library where it is listed.
TEST(ExtensionLinks, EachDaemonListsTheMySqlClientForItsWaitsAtAStop)
{
    for (const QString& daemon : files(KOVO_DAEMON_FILES)) {
        SCOPED_TRACE(QFileInfo(daemon).fileName().toStdString());
        EXPECT_FALSE(clientLibrariesOf(daemon).filter(QRegularExpression(QStringLiteral("^libmariadb\\."))).isEmpty());
    }
}
} // namespace
