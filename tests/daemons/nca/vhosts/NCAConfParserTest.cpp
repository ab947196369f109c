// The configuration parsers: the rule engine with its include stack, file
// checks and parse flags, the Apache and nginx parsers on fixture trees, and
// the stock Debian /etc/apache2 and /etc/nginx trees read as they are.
#include "KFileNotFoundException.h"
#include "KFileOpenException.h"
#include "KovoServerInfo.h"
#include "NCAApacheConfParser.h"
#include "NCANginxConfParser.h"
#include "NCAWebServerParser.h"

#include "ForkedChild.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "ThrownText.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace
{
// Writes small configuration trees into a temporary directory, runs the Apache and nginx parsers
// over them and compares the virtual hosts they collect. A test creates files with file(), builds
// a parser with apache() or nginx(), calls parse() with a set of flags and then reads the parser's
// public members; apacheHosts() and nginxHosts() do these steps for a single text. describe()
// flattens a record to one line, so a whole list can be compared at once. Problems are checked
// through the exception that reaches the caller or through the log held by capture, depending on
// the flags.
typedef NCAWebServerParser P;

// An existing file that no one, root included, can open for reading.
const QString kUnreadable = QStringLiteral("/proc/sys/vm/drop_caches");

// Probes both conditions at run time: the file must exist and still refuse to open. Where either
// does not hold, the test that needs it is skipped instead of failing.
bool unreadableFileAvailable()
{
    QFile file(kUnreadable);
    return file.exists() && !file.open(QIODevice::ReadOnly);
}

/// "name|address|port|hostname|docroot|owner" of a record.
QString describe(const QSharedPointer<NCAVhost>& v)
{
    // Shows the first binding only. value(0) yields a default-made binding when there is none, so
    // such a record is still described instead of ending the test program.
    const NCAVhost::Binding b = v->bindings.value(0);
    return QStringLiteral("%1|%2|%3|%4|%5|%6")
        .arg(v->NAME, b.ADDRESS, QString::number(b.PORT), b.HOSTNAME, v->DOCUMENT_ROOT, QString::number(v->OWNER));
}

// Keeps the parser's order, so a comparison of the result checks the order of the hosts as well as
// their content.
QStringList describe(const NCAVhost::List& list)
{
    QStringList result;
    for (const QSharedPointer<NCAVhost>& v : list)
        result << describe(v);
    return result;
}

class ConfParserTest : public testing::Test
{
protected:
    QString root() const { return dir.path(); }
    // Takes a name relative to the temporary directory and returns the written path, which can go
    // straight to apache() or nginx().
    QString file(const QString& relative, const QByteArray& content)
    {
        return TestFiles::write(dir.filePath(relative), content);
    }
    // The directory both parsers get as the product's own site directory. Files placed below it
    // are what makes a host count as product-created (owner 1) or managed (owner 2) in the tests.
    QString sited() const { return dir.filePath(QStringLiteral("kovo/etc/sites.d")); }

    // Sets no base directory: relative includes then start from the main file's directory until a
    // ServerRoot line changes that.
    QSharedPointer<NCAWebServerParser> apache(const QString& config)
    {
        return QSharedPointer<NCAWebServerParser>(
            new NCAApacheConfParser(config, dir.filePath(QStringLiteral("kovo")), sited(), capture.id()));
    }
    QSharedPointer<NCAWebServerParser> nginx(const QString& config)
    {
        QSharedPointer<NCAWebServerParser> parser(
            new NCANginxConfParser(config, dir.filePath(QStringLiteral("kovo")), sited(), capture.id()));
        // The parser is built directly and not through createParser(), so the base directory is
        // set here; a relative include such as open.inc is then found beside the main file.
        parser->setBaseDir(QFileInfo(config).absolutePath());
        return parser;
    }
    /// Parses an Apache configuration given as text and returns its records.
    NCAVhost::List apacheHosts(const QByteArray& text, unsigned long flags = 0)
    {
        // The counter gives each text its own file, main1.conf, main2.conf and so on, so a later
        // call does not overwrite an earlier one. A test that expects main1.conf relies on this
        // being its first call.
        QSharedPointer<NCAWebServerParser> parser = apache(file(QStringLiteral("conf/main%1.conf").arg(++configs), text));
        parser->parse(flags);
        return parser->vhosts;
    }
    // Pass a name only where the file name itself matters: a server block in default or
    // default.conf is marked as a default host. Otherwise the file gets the next number.
    NCAVhost::List nginxHosts(const QByteArray& text, unsigned long flags = 0, const QString& name = QString())
    {
        const QString path =
            file(name.isEmpty() ? QStringLiteral("nginx/main%1.conf").arg(++configs) : QStringLiteral("nginx/") + name,
                 text);
        QSharedPointer<NCAWebServerParser> parser = nginx(path);
        parser->parse(flags);
        return parser->vhosts;
    }

    QTemporaryDir dir;
    // Every parser made by the helpers gets this log's id, so the counts from linesWith() add up
    // over all parsers of one test.
    TestLogCapture capture;
    int configs = 0;
};
} // namespace

// --- The rule engine ------------------------------------------------------------------------------

TEST_F(ConfParserTest, RulesMatchTheEndOfAStatementAndTheFirstOneWins)
{
    // "Header set X-Path root /srv" ends in the shared keyword "root" and a word: a document root.
    const NCAVhost::List hosts = apacheHosts("<VirtualHost *:80>\n"
                                             "  Header set X-Path root /srv\n"
                                             "  Unknown ServerName shop.test\n"
                                             "  ServerName\n"
                                             "</VirtualHost>\n");
    // The leading word Unknown does not stop "ServerName shop.test" from matching, and the later
    // ServerName without an argument does not clear the name.
    EXPECT_EQ(describe(hosts), QStringList{QStringLiteral("shop.test|*|80|shop.test|/srv|0")});
}

TEST_F(ConfParserTest, IncludesAreReadInPlaceOnceWhileOpenAndInDescendingOrder)
{
    file(QStringLiteral("conf/conf.d/a.conf"), "<VirtualHost *:81>\nServerName a\n</VirtualHost>\n");
    file(QStringLiteral("conf/conf.d/b.conf"), "<VirtualHost *:82>\nServerName b\n</VirtualHost>\n");
    // Matched by *.conf as well, although the name goes on after .conf; readme.txt and the file in
    // the sub directory are not.
    file(QStringLiteral("conf/conf.d/site.conf.bak"), "<VirtualHost *:83>\nServerName bak\n</VirtualHost>\n");
    file(QStringLiteral("conf/conf.d/readme.txt"), "<VirtualHost *:84>\nServerName txt\n</VirtualHost>\n");
    file(QStringLiteral("conf/conf.d/sub/c.conf"), "<VirtualHost *:85>\nServerName sub\n</VirtualHost>\n");
    // Includes itself. While the file is open the inner Include is passed over, so its host
    // appears once and the parse ends.
    file(QStringLiteral("conf/self.conf"), "Include self.conf\n<VirtualHost *:86>\nServerName self\n</VirtualHost>\n");
    file(QStringLiteral("conf/once.conf"), "<VirtualHost *:87>\nServerName once\n</VirtualHost>\n");
    const NCAVhost::List hosts = apacheHosts("<VirtualHost *:80>\nServerName first\n</VirtualHost>\n"
                                             "Include conf.d/*.conf\n"
                                             "Include self.conf\n"
                                             "Include ./once.conf\n"
                                             "Include once.conf\n"
                                             "<VirtualHost *:88>\nServerName last\n</VirtualHost>\n");
    QStringList names;
    for (const QSharedPointer<NCAVhost>& v : hosts)
        names << v->NAME;
    // The wildcard's files come in descending name order: site.conf.bak, b.conf, a.conf. The host
    // "once" appears twice because once.conf was closed again before the second Include; only a
    // file that is still open is skipped.
    EXPECT_EQ(names, (QStringList{QStringLiteral("first"), QStringLiteral("bak"), QStringLiteral("b"),
                                  QStringLiteral("a"), QStringLiteral("self"), QStringLiteral("once"),
                                  QStringLiteral("once"), QStringLiteral("last")}));
    // The first and last hosts stand on either side of the includes. Both naming the main file
    // shows that the parser returns to the including file when an included one ends.
    EXPECT_EQ(hosts.back()->CONFIG_FILE, QDir::toNativeSeparators(dir.filePath(QStringLiteral("conf/main1.conf"))));
    EXPECT_EQ(hosts.front()->CONFIG_FILE, hosts.back()->CONFIG_FILE);
    EXPECT_EQ((*std::next(hosts.begin()))->CONFIG_FILE, dir.filePath(QStringLiteral("conf/conf.d/site.conf.bak")));

    // A directory include takes every file; a backslash counts as a slash.
    const NCAVhost::List all = apacheHosts("Include conf.d\\\n");
    // The four are a.conf, b.conf, site.conf.bak and readme.txt: no pattern filters them here, and
    // sub is not descended into.
    EXPECT_EQ(all.size(), 4u) << describe(all).join(QLatin1Char('\n')).toStdString();
}

TEST_F(ConfParserTest, IncludeLoopThroughLinksAndOtherFilesEnds)
{
    file(QStringLiteral("loop/a.conf"), "Include b.conf\n<VirtualHost *:81>\nServerName a\n</VirtualHost>\n");
    // Both lines lead back to a.conf, which is still open, one through a link and one through a
    // path with "..". A check on the spelling of the path alone would miss them and never stop.
    file(QStringLiteral("loop/b.conf"), "Include link.conf\nInclude ../loop/a.conf\n");
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("loop/a.conf")), dir.filePath(QStringLiteral("loop/link.conf"))));
    QSharedPointer<NCAWebServerParser> parser = apache(dir.filePath(QStringLiteral("loop/a.conf")));
    parser->parse(P::STRICT_SYNTAX);
    EXPECT_EQ(describe(parser->vhosts), QStringList{QStringLiteral("a|*|81|a||0")});
    // Both containers must be empty once parse() returns: each file that was entered has been left
    // again, the ones in the loop included.
    EXPECT_TRUE(parser->buffers.empty());
    EXPECT_TRUE(parser->openFiles.empty());
}

TEST_F(ConfParserTest, RelativePathsFollowServerRootOnceItIsSet)
{
    file(QStringLiteral("web/conf.d/x.conf"), "<VirtualHost *:81>\nServerName x\n</VirtualHost>\n");
    file(QStringLiteral("conf/conf.d/y.conf"), "<VirtualHost *:82>\nServerName y\n</VirtualHost>\n");
    const QByteArray serverRoot = dir.filePath(QStringLiteral("web")).toUtf8();
    // The same Include line is given twice. Before ServerRoot it is resolved against conf and
    // finds y; after it, against web and finds x.
    EXPECT_EQ(describe(apacheHosts("Include conf.d/*.conf\nServerRoot \"" + serverRoot + "\"\nInclude conf.d/*.conf\n")),
              (QStringList{QStringLiteral("y|*|82|y||0"), QStringLiteral("x|*|81|x||0")}));
}

TEST_F(ConfParserTest, ParseFlagsDecideWhichFileProblemsReachTheCaller)
{
    const QString main = file(QStringLiteral("conf/flags.conf"), "ServerName global\n"
                                                                 "Include missing.conf\n"
                                                                 "<VirtualHost *:80>\n</VirtualHost>\n");
    const QString missing = QDir::toNativeSeparators(dir.filePath(QStringLiteral("conf/missing.conf")));
    const QString message =
        QStringLiteral("onInclude File not found. %1.  (%2:2)").arg(missing, QDir::toNativeSeparators(main));

    QSharedPointer<NCAWebServerParser> lenient = apache(main);
    // With no flags the missing file is passed over and the block after it is still read.
    lenient->parse(0);
    EXPECT_EQ(lenient->vhosts.size(), 1u);

    QSharedPointer<NCAWebServerParser> strict = apache(main);
    try {
        strict->parse(P::CHECK_FILES_EXIST);
        ADD_FAILURE() << "no exception";
    } catch (KFileNotFoundException& e) {
        EXPECT_EQ(QString::fromLatin1(e.what()), message);
        EXPECT_EQ(e.path, missing);
    }
    EXPECT_TRUE(strict->vhosts.empty());

    QSharedPointer<NCAWebServerParser> skipped = apache(main);
    // SKIP_FILE_CHECKS outranks the check flags given with it, so the missing file is ignored
    // again.
    skipped->parse(P::CHECK_FILES_EXIST | P::CHECK_SSL_FILES | P::SKIP_FILE_CHECKS);
    EXPECT_EQ(skipped->vhosts.size(), 1u);

    // A wildcard include of a directory that does not exist.
    const QString wild = file(QStringLiteral("conf/wild.conf"), "Include nodir/*.conf\n<VirtualHost *:80>\n</VirtualHost>\n");
    const QString nodir = QDir::toNativeSeparators(dir.filePath(QStringLiteral("conf/nodir")));
    QSharedPointer<NCAWebServerParser> exist = apache(wild);
    EXPECT_EQ(thrownText([&] { exist->parse(P::CHECK_FILES_EXIST); }),
              QStringLiteral("onInclude directory not found. %1.  (%2:1)").arg(nodir, wild));
    QSharedPointer<NCAWebServerParser> dirsOnly = apache(wild);
    dirsOnly->parse(P::CHECK_DIRS_EXIST);
    EXPECT_TRUE(dirsOnly->vhosts.empty());
    EXPECT_EQ(capture.linesWith(QStringLiteral("ERROR] Configuration parser error: onInclude directory not found.")).size(),
              1);
    QSharedPointer<NCAWebServerParser> none = apache(wild);
    none->parse(0);
    EXPECT_EQ(none->vhosts.size(), 1u);
}

// A folder whose name ends in a NUL byte is one that does not exist, as the
// flags say; without them nothing is included and the parse goes on. In a
// child with few descriptors and a bounded wait: a walk of such a name used
// to take them all and not end.
TEST_F(ConfParserTest, AWildcardIncludeOfANameWithANulByteIsAMissingDirectory)
{
    // The length is given because the literal contains a NUL byte, where a plain C string would
    // end: 8 characters up to the space, 1 NUL, 3 for the rest of the line, 19 for the opening tag
    // and 15 for the closing one make 46. Change it together with the text.
    const QString main =
        file(QStringLiteral("conf/nul.conf"), QByteArray("Include \0/*\n<VirtualHost *:80>\n</VirtualHost>\n", 46));
    ForkedChild::runTest(
        [&] {
            const rlimit few{64, 64};
            // Lowered in the child only, so the test program keeps its own limit. With 64
            // descriptors a walk that keeps opening directories fails quickly instead of using up
            // the system's.
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
            QSharedPointer<NCAWebServerParser> none = apache(main);
            none->parse(0);
            ASSERT_EQ(none->vhosts.size(), 1u);
            EXPECT_EQ(none->vhosts.front()->bindings.value(0).PORT, 80);

            QSharedPointer<NCAWebServerParser> exist = apache(main);
            try {
                exist->parse(P::CHECK_FILES_EXIST);
                ADD_FAILURE() << "no exception";
            } catch (KFileNotFoundException& e) {
                // The NUL byte is part of the reported path, so the expected value appends it
                // explicitly after the directory's slash.
                EXPECT_EQ(e.path, QDir::toNativeSeparators(dir.filePath(QStringLiteral("conf/"))) + QChar(0));
                // A C string cannot carry text beyond a NUL byte, so only the part before the path
                // is compared.
                EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(QLatin1String("onInclude directory not found.")));
            }
            QSharedPointer<NCAWebServerParser> dirsOnly = apache(main);
            dirsOnly->parse(P::CHECK_DIRS_EXIST);
            EXPECT_TRUE(dirsOnly->vhosts.empty());
        },
        30000);
}

TEST_F(ConfParserTest, UnreadableFilesRaiseOnlyWhenAsked)
{
    if (!unreadableFileAvailable())
        GTEST_SKIP() << "no unreadable file on this system";
    const QByteArray unreadable = kUnreadable.toUtf8();
    const QString main = file(QStringLiteral("conf/read.conf"), "Include " + unreadable + "\n<VirtualHost *:80>\n</VirtualHost>\n");
    QSharedPointer<NCAWebServerParser> checked = apache(main);
    try {
        checked->parse(P::CHECK_FILES_READABLE);
        ADD_FAILURE() << "no exception";
    } catch (KFileOpenException& e) {
        // The path member holds the bare file name, so a caller need not cut it out of the
        // message.
        EXPECT_EQ(e.path, kUnreadable);
        // Only the start with the path and the end with file and line are fixed; what stands
        // between them is left open.
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(
            QStringLiteral("onInclude. Failed to open file '%1' for read. ").arg(kUnreadable)))
            << e.what();
        EXPECT_TRUE(QString::fromLatin1(e.what()).endsWith(QStringLiteral(".  (%1:1)").arg(main))) << e.what();
    }
    QSharedPointer<NCAWebServerParser> unchecked = apache(main);
    unchecked->parse(0);
    EXPECT_EQ(unchecked->vhosts.size(), 1u);

    // Certificate files: the key is never checked for reading, the certificate is.
    const QString ssl = file(QStringLiteral("conf/ssl.conf"), "<VirtualHost *:443>\nSSLCertificateKeyFile " + unreadable +
                                                                  "\nSSLCertificateFile " + unreadable +
                                                                  "\n</VirtualHost>\n");
    QSharedPointer<NCAWebServerParser> keyOnly = apache(ssl);
    // Both directives name the unreadable file, and the key comes first. An error that speaks of
    // SSLCertificateFile therefore proves that the key line was passed without a read check.
    EXPECT_TRUE(thrownText([&] { keyOnly->parse(P::CHECK_SSL_FILES | P::CHECK_FILES_READABLE); })
                    .startsWith(QLatin1String("SSLCertificateFile. Failed to open file")));
}

TEST_F(ConfParserTest, CertificateChecksUnderTheSslFlag)
{
    const QString certDir = dir.filePath(QStringLiteral("ssl"));
    file(QStringLiteral("ssl/shop.crt"), "crt");
    file(QStringLiteral("ssl/shop.key"), "key");
    const QByteArray c = certDir.toUtf8();
    const QString good = file(QStringLiteral("conf/good.conf"),
                              "<VirtualHost *:443>\nSSLEngine on\nSSLCertificateFile " + c +
                                  "/shop.crt\nSSLCertificateKeyFile \"" + c + "/shop.key\"\nSSLCertificateChainFile " + c +
                                  "/shop.crt\nSSLAppName \"shop app\"\n</VirtualHost>\nSSLEngine on\n");
    QSharedPointer<NCAWebServerParser> parser = apache(good);
    // With all three checks on, existing files raise nothing, and quotes around a path or a name
    // are removed before it is used.
    parser->parse(P::CHECK_SSL_FILES | P::CHECK_FILES_EXIST | P::CHECK_FILES_READABLE);
    ASSERT_EQ(parser->vhosts.size(), 1u);
    const QSharedPointer<NCAVhost> v = parser->vhosts.front();
    EXPECT_EQ(v->IS_SSL, 1);
    EXPECT_EQ(v->CRT_FILE, certDir + QStringLiteral("/shop.crt"));
    EXPECT_EQ(v->CRT_KEY_FILE, certDir + QStringLiteral("/shop.key"));
    EXPECT_EQ(v->CRT_CHAIN_FILE, certDir + QStringLiteral("/shop.crt"));
    EXPECT_EQ(v->SSL_APP_NAME, QStringLiteral("shop app"));
    // The last SSLEngine line stands after the closing tag, so it applies to the default host and
    // not to the block that was just closed.
    EXPECT_EQ(parser->defaultVhost->IS_SSL, 1);

    const QString missingCrt = file(QStringLiteral("conf/missing-crt.conf"),
                                    "<VirtualHost *:443>\nSSLEngine On\nSSLCertificateFile " + c + "/gone.crt\n</VirtualHost>\n");
    QSharedPointer<NCAWebServerParser> checked = apache(missingCrt);
    // CHECK_SSL_FILES is enough on its own to report a missing certificate; CHECK_FILES_EXIST is
    // not needed beside it.
    EXPECT_EQ(thrownText([&] { checked->parse(P::CHECK_SSL_FILES); }),
              QStringLiteral("SSLCertificateFile File not found. %1/gone.crt.  (%2:3)").arg(certDir, missingCrt));
    QSharedPointer<NCAWebServerParser> unchecked = apache(missingCrt);
    // The other way round, CHECK_FILES_EXIST covers includes but not certificates. The path is
    // still stored in the record, whether or not the file exists.
    unchecked->parse(P::CHECK_FILES_EXIST);
    ASSERT_EQ(unchecked->vhosts.size(), 1u);
    EXPECT_EQ(unchecked->vhosts.front()->IS_SSL, 0); // "On" is not "on"
    EXPECT_EQ(unchecked->vhosts.front()->CRT_FILE, certDir + QStringLiteral("/gone.crt"));

    // An absolute path whose directory is missing is reported only with a directory flag.
    const QString noDir = file(QStringLiteral("conf/nodir-crt.conf"),
                               "<VirtualHost *:443>\nSSLCertificateKeyFile /nonexistent-dir/k.key\n</VirtualHost>\n");
    QSharedPointer<NCAWebServerParser> lenient = apache(noDir);
    lenient->parse(P::CHECK_SSL_FILES);
    EXPECT_EQ(lenient->vhosts.size(), 1u);
    QSharedPointer<NCAWebServerParser> dirs = apache(noDir);
    // The message names the missing directory and not the key file in it, so the directory is
    // looked at first.
    EXPECT_EQ(thrownText([&] { dirs->parse(P::CHECK_SSL_FILES | P::CHECK_DIRS_EXIST); }),
              QStringLiteral("SSLCertificateKeyFile directory not found. /nonexistent-dir.  (%1:2)").arg(noDir));
}

TEST_F(ConfParserTest, HandlerErrorsEndTheParseUnlessStrict)
{
    const QString main = file(QStringLiteral("conf/nested.conf"), "<VirtualHost *:80>\nServerName outer\n"
                                                                  "<VirtualHost *:81>\nServerName inner\n"
                                                                  "</VirtualHost>\n</VirtualHost>\n"
                                                                  "<VirtualHost *:82>\nServerName after\n</VirtualHost>\n");
    QSharedPointer<NCAWebServerParser> strict = apache(main);
    EXPECT_EQ(thrownText([&] { strict->parse(P::STRICT_SYNTAX); }),
              QStringLiteral("Found nested vhost (%1:3)").arg(main));

    // Without it the inner block replaces the outer one, and the extra closing line is passed over.
    QSharedPointer<NCAWebServerParser> lenient = apache(main);
    lenient->parse(0);
    QStringList names;
    for (const QSharedPointer<NCAVhost>& v : lenient->vhosts)
        names << v->NAME;
    EXPECT_EQ(names, (QStringList{QStringLiteral("inner"), QStringLiteral("after")}));
    // Counted before the next parser runs, because that one reads the same extra closing tag and
    // would add to the same log.
    EXPECT_EQ(capture.linesWith(QStringLiteral("WARNING] Found </VirtualHost> without an opening tag.")).size(), 1);
    QSharedPointer<NCAWebServerParser> closing = apache(main);
    // CHECK_FILES_EXIST does not turn a syntax problem into an exception; the empty text stands
    // for nothing thrown.
    EXPECT_EQ(thrownText([&] { closing->parse(P::CHECK_FILES_EXIST); }), QString());

    // An nginx brace too many is an error that ends the parse; hosts closed before it stay.
    const NCAVhost::List hosts = nginxHosts("server { listen 81; }\n}\nserver { listen 82; }\n");
    EXPECT_EQ(describe(hosts), QStringList{QStringLiteral("127.0.0.1|127.0.0.1|81|||0")});
    EXPECT_EQ(capture.linesWith(QStringLiteral("ERROR] Configuration parser error: Missmatched closing curly brace at file")).size(),
              1);
}

TEST_F(ConfParserTest, FactoryChoosesByWebServerType)
{
    const QString config = file(QStringLiteral("nginx/nginx.conf"), "server { listen 81; }\n");
    KovoServerInfo nginxInfo(dir.filePath(QStringLiteral("kovo")), QStringLiteral("nginx"));
    QSharedPointer<NCAWebServerParser> n = NCAWebServerParser::createParser(config, &nginxInfo, capture.id(), QString());
    EXPECT_EQ(n->parserType(), 1);
    // Without a base directory argument the directory of the configuration file is used, with a
    // slash at the end. A given directory gets the slash added if it lacks one, as the next parser
    // shows.
    EXPECT_EQ(n->baseDir, dir.filePath(QStringLiteral("nginx/")));
    EXPECT_EQ(n->vhostsDir, nginxInfo.getSited());
    EXPECT_EQ(capture.linesWith(QStringLiteral("Nginx parser created. Base dir for relative paths is set to ")).size(), 1);
    QSharedPointer<NCAWebServerParser> based =
        NCAWebServerParser::createParser(config, &nginxInfo, capture.id(), QStringLiteral("/etc/nginx"));
    EXPECT_EQ(based->baseDir, QStringLiteral("/etc/nginx/"));

    KovoServerInfo apacheInfo(dir.filePath(QStringLiteral("kovo")), QStringLiteral("apache"));
    QSharedPointer<NCAWebServerParser> a =
        NCAWebServerParser::createParser(config, &apacheInfo, capture.id(), QStringLiteral("/ignored"));
    EXPECT_EQ(a->parserType(), 2);
    // The base directory argument has no effect for Apache, where relative paths follow the main
    // file or ServerRoot.
    EXPECT_TRUE(a->baseDir.isEmpty());
    EXPECT_EQ(a->defaultVhost->CONFIG_FILE, config);

    // The type is compared with case: "apache" is known and "Apache" is not.
    KovoServerInfo other(dir.filePath(QStringLiteral("kovo")), QStringLiteral("Apache"));
    EXPECT_EQ(thrownText([&] { NCAWebServerParser::createParser(config, &other, capture.id(), QString()); }),
              QStringLiteral("Don't know how to create parser for webserver Apache"));

    QSharedPointer<NCAWebServerParser> missing = apache(dir.filePath(QStringLiteral("none.conf")));
    // A main file that does not exist is no error even under these flags, unlike a missing
    // include. The caller can tell by the default host, whose CONFIG_FILE stays empty instead of
    // holding the path.
    missing->parse(P::CHECK_FILES_EXIST | P::STRICT_SYNTAX);
    EXPECT_TRUE(missing->vhosts.empty());
    EXPECT_TRUE(missing->defaultVhost->CONFIG_FILE.isEmpty());
}

// --- Apache ------------------------------------------------------------------------------------------

TEST_F(ConfParserTest, ApacheVirtualHostAddresses)
{
    const struct
    {
        const char* open;
        const char* record; // empty: no block opens
    } cases[] = {
        {"<VirtualHost 10.0.0.1:8080 *:80>", "10.0.0.1|10.0.0.1|8080"},
        {"<VirtualHost *:80>", "*|*|80"},
        {"<VirtualHost *>", "*|*|0"},
        {"<VirtualHost *:*>", "*|*|0"},
        {"<VirtualHost [2001:db8::1]:443>", "2001:db8::1|2001:db8::1|443"},
        {"<VirtualHost [2001:db8::1]>", "2001:db8::1|2001:db8::1|0"},
        {"<VirtualHost [2001:db8::1>", ""},
        {"<VirtualHost \"*:80\">", ""},
        {"<VirtualHost>", ""},
    };
    for (const auto& c : cases) {
        const NCAVhost::List hosts = apacheHosts(QByteArray(c.open) + "\nDocumentRoot /srv\n</VirtualHost>\n");
        if (!*c.record) {
            EXPECT_TRUE(hosts.empty()) << c.open;
            continue;
        }
        ASSERT_EQ(hosts.size(), 1u) << c.open;
        // The table holds the first three fields only; the rest is the same for each case: no
        // hostname, the root /srv and owner 0.
        EXPECT_EQ(describe(hosts.front()), QString::fromLatin1(c.record) + QStringLiteral("||/srv|0")) << c.open;
    }
    // The two well-formed IPv6 cases begin with the same text, so a count of one shows that only
    // the address without its closing bracket was warned about.
    EXPECT_EQ(capture.linesWith(QStringLiteral("WARNING] Invalid VHOST address: [2001:db8::1")).size(), 1);
}

TEST_F(ConfParserTest, ApacheServerNamesAreCleaned)
{
    const struct
    {
        const char* given;
        const char* name;
    } cases[] = {{"abc://Alpha.Test:8080", "alpha.test"}, {"10.1.2.3:80", "10.1.2.3"}, {"[::1]:80", "[::1]"},
                 {"\"Shop.Test\"", "shop.test"},          {"shop", "shop"},           {"http://x:1:2", "x:1"}};
    for (const auto& c : cases) {
        const NCAVhost::List hosts =
            apacheHosts("<VirtualHost *:80>\nServerName " + QByteArray(c.given) + "\n</VirtualHost>\n");
        ASSERT_EQ(hosts.size(), 1u) << c.given;
        EXPECT_EQ(hosts.front()->NAME, QString::fromLatin1(c.name)) << c.given;
        // The binding carries the cleaned name too, not the text as it was written.
        EXPECT_EQ(hosts.front()->bindings.at(0).HOSTNAME, QString::fromLatin1(c.name)) << c.given;
    }
}

TEST_F(ConfParserTest, ApacheNamesDocumentRootsAndOwners)
{
    // A global DocumentRoot reaches only blocks closed after it, so the host on port 80 has none
    // and the one on 82 inherits it. The path is normalised on the way: /var/www//html/ becomes
    // /var/www/html. A host without a ServerName takes its address, here *, as its name.
    EXPECT_EQ(describe(apacheHosts("<VirtualHost *:80>\n</VirtualHost>\nDocumentRoot /var/www//html/\n"
                                   "<VirtualHost *:81>\nDocumentRoot \"/srv/my site\"\n</VirtualHost>\n"
                                   "<VirtualHost *:82>\n</VirtualHost>\n")),
              (QStringList{QStringLiteral("*|*|80|||0"), QStringLiteral("*|*|81||/srv/my site|0"),
                           QStringLiteral("*|*|82||/var/www/html|0")}));
    // The first document root of the configuration, even one in a block, is the inherited one.
    EXPECT_EQ(describe(apacheHosts("<VirtualHost *:80>\nDocumentRoot /first\n</VirtualHost>\n"
                                   "<VirtualHost *:81>\n</VirtualHost>\nDocumentRoot /global\n",
                                   P::NO_NAME_FROM_ADDRESS)),
              (QStringList{QStringLiteral("|*|80||/first|0"), QStringLiteral("|*|81||/first|0")}));

    // Product-created, managed, default and internal hosts.
    const QByteArray created = "<VirtualHost *:8080>\n  ServerName created.test\n</VirtualHost>\n";
    file(QStringLiteral("kovo/etc/sites.d/vhost_http_created.test_8080.conf"), created);
    // This file and the next are empty: the owner follows from the path and name of the included
    // file, not from anything written in it.
    file(QStringLiteral("kovo/etc/sites.d/http/managed.test/80/kovo_managed_vhost_12.conf"), "");
    file(QStringLiteral("kovo/etc/sites.d/kovo-default-vhost-80.conf"), "");
    const QByteArray s = sited().toUtf8();
    // The managed and default includes stand inside a block and mark that block. The wildcard
    // include stands outside, so the block in the file it reads is a host of its own.
    QSharedPointer<NCAWebServerParser> parser = apache(file(
        QStringLiteral("conf/owners.conf"),
        "IncludeOptional " + s + "/*.conf\n"
        "<VirtualHost *:80>\nServerName managed.test\nIncludeOptional " + s +
            "/http/managed.test/80/kovo_managed_vhost_12.conf\n</VirtualHost>\n"
            "<VirtualHost *:80>\nServerName default.test\nInclude " + s + "/kovo-default-vhost-80.conf\n</VirtualHost>\n"
            "<VirtualHost *:10081>\nServerName gui\n</VirtualHost>\n"));
    parser->parse(0);
    const QStringList found = describe(parser->vhosts);
    // The host named gui on port 10081 is left out, as internal hosts are unless
    // INCLUDE_INTERNAL_VHOSTS is given; the second parse below therefore finds four.
    EXPECT_EQ(found, (QStringList{QStringLiteral("created.test|*|8080|created.test||1"),
                                  QStringLiteral("managed.test|*|80|managed.test||2"),
                                  QStringLiteral("default.test|*|80|default.test||2")}));
    ASSERT_EQ(parser->vhosts.size(), 3u);
    // A product-created host keeps the full text of its file, byte for byte. The default host,
    // whose block is in the main configuration, has an empty TEXT.
    EXPECT_EQ(parser->vhosts.front()->TEXT, QString::fromUtf8(created));
    EXPECT_EQ(parser->vhosts.front()->CONFIG_FILE, sited() + QStringLiteral("/vhost_http_created.test_8080.conf"));
    // Managed and default hosts both have owner 2, so IS_DEFAULT is what tells them apart.
    EXPECT_FALSE((*std::next(parser->vhosts.begin()))->IS_DEFAULT);
    EXPECT_TRUE(parser->vhosts.back()->IS_DEFAULT);
    EXPECT_TRUE(parser->vhosts.back()->TEXT.isEmpty());
    // A set, so the site directory appears once although two includes read from it.
    EXPECT_EQ(parser->installIncludeDirs,
              (std::set<QString>{sited(), sited() + QStringLiteral("/http/managed.test/80")}));

    QSharedPointer<NCAWebServerParser> internal = apache(parser->configFile);
    internal->parse(P::INCLUDE_INTERNAL_VHOSTS);
    EXPECT_EQ(internal->vhosts.size(), 4u);
}

TEST_F(ConfParserTest, StockDebianApacheTree)
{
    if (!QFile::exists(QStringLiteral("/etc/apache2/apache2.conf")))
        GTEST_SKIP() << "no /etc/apache2";
    // The same single host must come out with no flags and with each of the three other
    // combinations, since a stock tree gives the checks nothing to object to.
    for (unsigned long flags : {0ul, 0x040ul, 0x023ul, 0x006ul}) {
        QSharedPointer<NCAWebServerParser> parser(new NCAApacheConfParser(
            QStringLiteral("/etc/apache2/apache2.conf"), QStringLiteral("/opt/kovo"), QStringLiteral("/opt/kovo/etc/sites.d"),
            capture.id()));
        parser->parse(flags);
        ASSERT_EQ(parser->vhosts.size(), 1u) << flags;
        const QSharedPointer<NCAVhost> site = parser->vhosts.front();
        EXPECT_EQ(describe(site), QStringLiteral("*|*|80||/var/www/html|0"));
        // The path is the one the Include matched in sites-enabled. On Debian that entry is a
        // link, and its target is not what gets stored.
        EXPECT_EQ(site->CONFIG_FILE, QStringLiteral("/etc/apache2/sites-enabled/000-default.conf"));
        EXPECT_FALSE(site->IS_DEFAULT);
        EXPECT_EQ(site->IS_SSL, 0);
        EXPECT_TRUE(site->TEXT.isEmpty());
        // Nothing in this tree includes a file from below the product's site directory, so no
        // directory is collected and the host keeps owner 0.
        EXPECT_TRUE(parser->installIncludeDirs.empty());
        EXPECT_TRUE(parser->buffers.empty());
    }
    // Covers the log of all four runs, so an error that was only logged and did not change the
    // hosts still fails the test.
    EXPECT_TRUE(capture.linesWith(QStringLiteral("ERROR]")).isEmpty()) << capture.text().toStdString();
}

// --- nginx -------------------------------------------------------------------------------------------

TEST_F(ConfParserTest, NginxServerBlocks)
{
    const NCAVhost::List fromDefault = nginxHosts(
        "server {\n  listen 8080;\n  server_name Shop alias;\n  root /var/www/html;\n}\n", 0, QStringLiteral("default"));
    ASSERT_EQ(fromDefault.size(), 1u);
    // Of several names on a server_name line the first one is used, in lower case; alias is not
    // part of the record.
    EXPECT_EQ(describe(fromDefault.front()), QStringLiteral("shop|127.0.0.1|8080|shop|/var/www/html|0"));
    // The mark comes from the file's name: default and default.conf count, default.conf.old does
    // not.
    EXPECT_TRUE(fromDefault.front()->IS_DEFAULT);
    EXPECT_TRUE(nginxHosts("server { }\n", 0, QStringLiteral("default.conf")).front()->IS_DEFAULT);
    EXPECT_FALSE(nginxHosts("server { }\n", 0, QStringLiteral("default.conf.old")).front()->IS_DEFAULT);

    const struct
    {
        const char* body;
        const char* record;
    } cases[] = {
        {"", "127.0.0.1|127.0.0.1|80|||0"},
        {"listen *:8080;", "*|*|8080|||0"},
        {"listen *;", "*|*|0|||0"},
        {"listen 8080 default_server;", "127.0.0.1|127.0.0.1|8080|||0"},
        {"listen [::]:80;", "::|::|80|||0"},
        {"listen 10.0.0.5:8443;", "10.0.0.5|10.0.0.5|8443|||0"},
        {"listen 10.0.0.5;", "10.0.0.5|10.0.0.5|9999|||0"},
        {"listen 80; listen 443 ssl;", "127.0.0.1|127.0.0.1|80|||0"},
        {"listen shop:8080;", "127.0.0.1|127.0.0.1|0|||0"},
        {"server_name shop:8080; server_name other;", "shop|127.0.0.1|80|shop||0"},
        {"server_name 10.1.2.3;", "10.1.2.3|127.0.0.1|80|10.1.2.3||0"},
        {"server_name 10.1.2.3:80;", "127.0.0.1|127.0.0.1|80|||0"},
        {"root /a; location / { root /b; }", "127.0.0.1|127.0.0.1|80||/b|0"},
        {"root /a; location /app { root /b; } if ($x) { root /c; }", "127.0.0.1|127.0.0.1|80||/a|0"},
        {"location / { } root /d;", "127.0.0.1|127.0.0.1|80||/d|0"},
        {"listen 10.0.0.1:80 default_server;", "127.0.0.1|127.0.0.1|80|||0"},
    };
    for (const auto& c : cases) {
        const NCAVhost::List hosts = nginxHosts("server {\n" + QByteArray(c.body) + "\n}\n");
        ASSERT_EQ(hosts.size(), 1u) << c.body;
        EXPECT_EQ(describe(hosts.front()), QString::fromLatin1(c.record)) << c.body;
        // One binding is expected even for the case with two listen lines.
        EXPECT_EQ(hosts.front()->bindings.size(), 1) << c.body;
    }
    // With the flag the name stays empty, where the same block would otherwise be called
    // 127.0.0.1.
    EXPECT_EQ(nginxHosts("server { }\n", P::NO_NAME_FROM_ADDRESS).front()->NAME, QString());
}

TEST_F(ConfParserTest, NginxOwnersNestingIncludesAndInternalHosts)
{
    const QByteArray created = "server {\n  listen 8081;\n  server_name created.test;\n}\n";
    file(QStringLiteral("kovo/etc/sites.d/vhost_http_created.test_8081.conf"), created);
    // Leaves its server block open on purpose, so the block has to be finished by the file that
    // includes this one.
    file(QStringLiteral("nginx/open.inc"), "server {\n  server_name spanning;\n");
    const QByteArray s = sited().toUtf8();
    // The first closing brace, after "listen 8082", ends the block begun in open.inc, and the last
    // one ends http. The braces balance only if the include is read in place, and STRICT_SYNTAX
    // would report it otherwise.
    const QString main = file(QStringLiteral("nginx/owners.conf"),
                              "http {\n  include " + s + "/*.conf;\n  include open.inc;\n  listen 8082;\n}\n"
                              "  server { listen 10082; server_name gui; }\n}\n");
    QSharedPointer<NCAWebServerParser> parser = nginx(main);
    parser->parse(P::STRICT_SYNTAX);
    // The host spanning two files takes its name from open.inc and its port from the main file.
    // The one on port 10082 is internal and left out here.
    EXPECT_EQ(describe(parser->vhosts), (QStringList{QStringLiteral("created.test|127.0.0.1|8081|created.test||1"),
                                                     QStringLiteral("spanning|127.0.0.1|8082|spanning||0")}));
    EXPECT_EQ(parser->vhosts.front()->TEXT, QString::fromUtf8(created));
    // The file where the block opened.
    EXPECT_EQ(parser->vhosts.back()->CONFIG_FILE, dir.filePath(QStringLiteral("nginx/open.inc")));
    EXPECT_EQ(parser->installIncludeDirs, std::set<QString>{sited()});

    QSharedPointer<NCAWebServerParser> internal = nginx(main);
    internal->parse(P::INCLUDE_INTERNAL_VHOSTS);
    EXPECT_EQ(internal->vhosts.size(), 3u);

    const QString nested = file(QStringLiteral("nginx/nested.conf"),
                                "server {\n  server_name outer;\n  server {\n    server_name inner;\n  }\n}\n");
    QSharedPointer<NCAWebServerParser> strict = nginx(nested);
    EXPECT_EQ(thrownText([&] { strict->parse(P::STRICT_SYNTAX); }),
              QStringLiteral("Found nested vhost (%1:3)").arg(nested));
    QSharedPointer<NCAWebServerParser> lenient = nginx(nested);
    lenient->parse(0);
    EXPECT_EQ(describe(lenient->vhosts), QStringList{QStringLiteral("inner|127.0.0.1|80|inner||0")});
    // A host is recorded when its block closes, so a block still open at the end of the file
    // yields none.
    EXPECT_TRUE(nginxHosts("server { listen 81;\n").empty());
}

TEST_F(ConfParserTest, StockDebianNginxTree)
{
    if (!QFile::exists(QStringLiteral("/etc/nginx/nginx.conf")))
        GTEST_SKIP() << "no /etc/nginx";
    // Only the type and the product's paths come from this object; the base directory is derived
    // from the configuration's path, so the stock relative includes resolve under /etc/nginx.
    KovoServerInfo info(QStringLiteral("/opt/kovo"), QStringLiteral("nginx"));
    for (unsigned long flags : {0ul, 0x040ul, 0x023ul, 0x006ul}) {
        QSharedPointer<NCAWebServerParser> parser =
            NCAWebServerParser::createParser(QStringLiteral("/etc/nginx/nginx.conf"), &info, capture.id(), QString());
        parser->parse(flags);
        ASSERT_EQ(parser->vhosts.size(), 1u) << flags;
        const QSharedPointer<NCAVhost> site = parser->vhosts.front();
        // The catch-all name _ of the stock site is kept as an ordinary name and hostname.
        EXPECT_EQ(describe(site), QStringLiteral("_|127.0.0.1|80|_|/var/www/html|0"));
        EXPECT_EQ(site->CONFIG_FILE, QStringLiteral("/etc/nginx/sites-enabled/default"));
        // Follows from the file being called default, not from the default_server word on its
        // listen lines.
        EXPECT_TRUE(site->IS_DEFAULT);
        // Every opening brace has met its closing one, across all the included files.
        EXPECT_EQ(parser->depth, 0);
        EXPECT_TRUE(parser->buffers.empty());
    }
    EXPECT_TRUE(capture.linesWith(QStringLiteral("ERROR]")).isEmpty()) << capture.text().toStdString();
}
