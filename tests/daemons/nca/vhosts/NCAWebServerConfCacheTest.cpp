// The kept parse of a web server's configuration: the same hosts as a parse,
// records of the caller's own, a fresh parse after any change to what the
// parse read (a file, a missing include, a listed directory), and no keeping of a parse that is too recent or logged a problem.
#include "KovoServerInfo.h"
#include "NCAWebServerConfCache.h"
#include "NCAWebServerConfInputs.h"
#include "NCAWebServerParser.h"

#include "TestFiles.h"
#include "TestLogCapture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/time.h>

namespace
{
typedef NCAWebServerParser P;

QStringList describe(const NCAVhost::List& list)
{
    QStringList result;
    for (const QSharedPointer<NCAVhost>& v : list)
        result << QStringLiteral("%1:%2 %3").arg(v->NAME).arg(v->bindings.value(0).PORT).arg(v->DOCUMENT_ROOT);
    return result;
}

QByteArray host(const QByteArray& name, int port = 80)
{
    return "<VirtualHost *:" + QByteArray::number(port) + ">\n  ServerName " + name + "\n  DocumentRoot /srv/" +
           name + "\n</VirtualHost>\n";
}

class WebServerConfCacheTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Only the test of recent changes keeps the span: files written now
        // would otherwise never be kept.
        NCAWebServerConfInputs::s_racySeconds = -1000;
        main = write("apache/apache2.conf", "Include ports.conf\nInclude extra.conf\nIncludeOptional sites/*.conf\n");
        write("apache/ports.conf", "Listen 80\n");
        write("apache/sites/a.conf", host("a.example"));
    }
    void TearDown() override { NCAWebServerConfInputs::s_racySeconds = 2; }

    QString write(const QString& relative, const QByteArray& content)
    {
        const QString path = TestFiles::write(dir.filePath(relative), content);
        stamp(relative);
        return path;
    }
    /// A modification time that no earlier state of the path had (time stamps
    /// are coarser than the test's steps), on the path and its directory.
    void stamp(const QString& relative)
    {
        for (const QString& path : {dir.filePath(relative), QFileInfo(dir.filePath(relative)).absolutePath()}) {
            const timeval times[2] = {{long(1000000 + ++stamps), 0}, {long(1000000 + stamps), 0}};
            ::utimes(QFile::encodeName(path).constData(), times);
        }
    }
    NCAVhost::List look(unsigned long flags = P::SKIP_FILE_CHECKS)
    {
        return NCAWebServerConfCache::shared().vhosts(main, info, capture.id(), QString(), flags);
    }
    NCAVhost::List parsed(unsigned long flags = P::SKIP_FILE_CHECKS)
    {
        QSharedPointer<NCAWebServerParser> parser = NCAWebServerParser::createParser(main, &info, capture.id(), QString());
        parser->parse(flags);
        return parser->vhosts;
    }
    int parses() const { return NCAWebServerConfCache::shared().parses(); }

    QTemporaryDir dir;
    TestLogCapture capture;
    KovoServerInfo info{dir.filePath(QStringLiteral("kovo")), QStringLiteral("apache")};
    QString main;
    int stamps = 0;
};

TEST_F(WebServerConfCacheTest, WhileNothingChangesTheKeptParseServesWithRecordsOfTheCallersOwn)
{
    write("apache/sites/b.conf", host("b.example", 8080) + host("internal", 10081));
    const int before = parses();
    const NCAVhost::List first = look();
    ASSERT_EQ(parses(), before + 1);
    EXPECT_EQ(describe(first), describe(parsed()));
    // The last file of a listing is read first.
    EXPECT_EQ(describe(first), QStringList({"b.example:8080 /srv/b.example", "a.example:80 /srv/a.example"}));

    // Flags 0 check no file either: the same parse serves, as does the one
    // that wants the product's internal hosts too.
    first.front()->NAME = QStringLiteral("changed by the caller");
    const NCAVhost::List second = look(0);
    EXPECT_EQ(describe(second), describe(parsed(0)));
    EXPECT_NE(first.front().data(), second.front().data());
    EXPECT_EQ(describe(look(P::INCLUDE_INTERNAL_VHOSTS)), describe(parsed(P::INCLUDE_INTERNAL_VHOSTS)));
    EXPECT_EQ(describe(look(P::INCLUDE_INTERNAL_VHOSTS)).size(), 3);
    EXPECT_EQ(parses(), before + 1);

    // Flags that check files parse each time.
    look(P::CHECK_DIRS_EXIST);
    look(P::CHECK_DIRS_EXIST);
    EXPECT_EQ(parses(), before + 3);
}

TEST_F(WebServerConfCacheTest, AChangeToAnythingTheParseReadBringsAFreshParse)
{
    struct Case
    {
        const char* what;
        std::function<void()> change;
        QStringList hosts;
    };
    const std::vector<Case> cases = {
        {"a host's file edited", [&] { write("apache/sites/a.conf", host("a2.example")); },
         {"a2.example:80 /srv/a2.example"}},
        {"a file added to a listed directory", [&] { write("apache/sites/c.conf", host("c.example")); },
         {"a2.example:80 /srv/a2.example", "c.example:80 /srv/c.example"}},
        {"a missing include made", [&] { write("apache/extra.conf", host("e.example")); },
         {"e.example:80 /srv/e.example", "a2.example:80 /srv/a2.example", "c.example:80 /srv/c.example"}},
        {"a file removed",
         [&] {
             QFile::remove(dir.filePath(QStringLiteral("apache/sites/c.conf")));
             stamp(QStringLiteral("apache/sites/a.conf"));
         },
         {"e.example:80 /srv/e.example", "a2.example:80 /srv/a2.example"}},
        {"the main file edited", [&] { write("apache/apache2.conf", "IncludeOptional sites/*.conf\n"); },
         {"a2.example:80 /srv/a2.example"}},
    };
    look();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const int before = parses();
        QStringList found = describe(look());
        EXPECT_EQ(parses(), before + 1);
        found.sort();
        QStringList expected = c.hosts;
        expected.sort();
        EXPECT_EQ(found, expected);
        look();
        EXPECT_EQ(parses(), before + 1) << "kept after the change";
    }
}

TEST_F(WebServerConfCacheTest, ARecentChangeOrAProblemLoggedIsNotKept)
{
    NCAWebServerConfInputs::s_racySeconds = 2;
    TestFiles::write(dir.filePath(QStringLiteral("apache/sites/a.conf")), host("a.example"));
    const int before = parses();
    look();
    look();
    EXPECT_EQ(parses(), before + 2);

    NCAWebServerConfInputs::s_racySeconds = -1000;
    write("apache/sites/z.conf", "</VirtualHost>\n");
    look();
    look();
    EXPECT_EQ(parses(), before + 4);
    EXPECT_EQ(capture.linesWith(QStringLiteral("without an opening tag")).size(), 2);
}
} // namespace
