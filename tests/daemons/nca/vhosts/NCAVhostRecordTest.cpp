// The virtual-host record in memory: identity, binding order, the product's
// own ports, the setters, the file reading and the two text forms.
#include "NCAFileDeleter.h"
#include "NCAVhost.h"

#include "TestLogCapture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlField>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

namespace
{
// Builds an unsaved record that logs to nowhere. The bindings have the address "*" and no host
// name, and they stay in the order given; a test that depends on the sorted order has to call
// sortBindings() itself.
QSharedPointer<NCAVhost> host(const QString& name, std::initializer_list<int> ports,
                              NCAVhost::eType type = NCAVhost::VHOST_TYPE_CONFIG_FILE)
{
    QSharedPointer<NCAVhost> vhost(new NCAVhost(KDebug::DEVNULL, type));
    vhost->NAME = name;
    for (int port : ports) {
        NCAVhost::Binding b;
        b.ADDRESS = QStringLiteral("*");
        b.PORT = port;
        vhost->bindings.append(b);
    }
    return vhost;
}

// Every test that changes the process-wide set of the product's ports puts the built-in set back.
class KovoPortsGuard
{
public:
    // An empty set selects the built-in ports. Doing this in a destructor also restores them when
    // a fatal assertion leaves the test early.
    ~KovoPortsGuard() { NCAVhost::setKovoServerPorts({}); }
};
} // namespace

TEST(NCAVhostRecord, NewRecordWithoutBindingsIsNamedAfterPortMinusOne)
{
    QSharedPointer<NCAVhost> shop = host(QStringLiteral("shop"), {});
    EXPECT_EQ(shop->ID, -1);
    // With no binding to take a port from, the default port -1 goes into the name, so the unique
    // name still has the usual form of name and port.
    EXPECT_EQ(shop->getUniqueName(), QStringLiteral("shop:-1"));
    EXPECT_EQ(shop->toString(true), QStringLiteral("shop:-1"));
    EXPECT_EQ(shop->getDefaultPort(), -1);
    EXPECT_TRUE(shop->getDefaultAddress().isEmpty());
    EXPECT_FALSE(shop->isKovoInternalVhost());
    // A new record gets the same moment for both stamps, so it does not look as if it had been
    // updated later.
    EXPECT_EQ(shop->CREATED_AT, shop->LAST_UPDATED);
    EXPECT_GT(shop->CREATED_AT, 0);
}

TEST(NCAVhostRecord, IisSiteIsNamedByItsNameButItsShortFormKeepsThePort)
{
    QSharedPointer<NCAVhost> site = host(QStringLiteral("Default Web Site"), {8080}, NCAVhost::VHOST_TYPE_IIS);
    // The type decides here: for an IIS site the unique name leaves out the port, so a changed
    // port does not change it. The short text form appends the port for both types.
    EXPECT_EQ(site->getUniqueName(), QStringLiteral("Default Web Site"));
    EXPECT_EQ(site->toString(true), QStringLiteral("Default Web Site:8080"));
}

TEST(NCAVhostRecord, BindingsSortByTheirKeyAsTextSo443ComesBefore80)
{
    QSharedPointer<NCAVhost> a = host(QStringLiteral("shop"), {80, 443});
    // The keys are "*::80" and "*::443". Compared as text, '4' comes before '8', so 443 moves to
    // the front and supplies the port of the unique name.
    a->sortBindings();
    ASSERT_EQ(a->bindings.size(), 2);
    EXPECT_EQ(a->bindings.at(0).PORT, 443);
    EXPECT_EQ(a->getUniqueName(), QStringLiteral("shop:443"));

    QSharedPointer<NCAVhost> b = host(QStringLiteral("shop"), {443, 80});
    b->sortBindings();
    // Both records now have the same order, whichever way their ports were given, and the
    // comparison holds in both directions.
    EXPECT_TRUE(a->sameAs(b));
    EXPECT_TRUE(b->sameAs(a));

    // The host name counts in the key, the SSL flag does not.
    NCAVhost::Binding x;
    x.ADDRESS = QStringLiteral("*");
    x.PORT = 80;
    NCAVhost::Binding y = x;
    y.IS_SSL = true;
    EXPECT_TRUE(x == y);
    // The key is address, host name and port joined by colons; the empty host name leaves two
    // colons in a row.
    EXPECT_EQ(x.key(), QStringLiteral("*::80"));
    y.HOSTNAME = QStringLiteral("shop");
    EXPECT_FALSE(x == y);
    // "*::80" is compared with "*:shop:80": at the third character ':' is lower than 's', so the
    // binding without a host name comes first.
    EXPECT_TRUE(NCAVhost::CompareBindingsFunc(x, y));
}

TEST(NCAVhostRecord, SameAsLooksAtUniqueNameAndBindingsOnly)
{
    QSharedPointer<NCAVhost> a = host(QStringLiteral("shop"), {80});
    QSharedPointer<NCAVhost> b = host(QStringLiteral("shop"), {80});
    // Neither the SSL flag, the text nor the document root is part of the comparison, so these
    // three changes leave the records the same.
    b->bindings[0].IS_SSL = true;
    b->TEXT = QStringLiteral("other text");
    b->setDocumentRoot(QStringLiteral("/srv/other"));
    EXPECT_TRUE(a->sameAs(b));

    QSharedPointer<NCAVhost> otherPort = host(QStringLiteral("shop"), {8080});
    EXPECT_FALSE(a->sameAs(otherPort));
    EXPECT_TRUE(a->sameNameAs(otherPort));

    QSharedPointer<NCAVhost> extraBinding = host(QStringLiteral("shop"), {80, 81});
    // Both unique names are "shop:80", since port 80 is the first binding of each, so the
    // additional binding alone makes the difference.
    EXPECT_FALSE(a->sameAs(extraBinding));
    QSharedPointer<NCAVhost> otherAddress = host(QStringLiteral("shop"), {80});
    otherAddress->bindings[0].ADDRESS = QStringLiteral("10.0.0.1");
    EXPECT_FALSE(a->sameAs(otherAddress));
    EXPECT_FALSE(a->sameNameAs(host(QStringLiteral("Shop"), {80})));
}

TEST(NCAVhostRecord, ListsSortByUniqueNameOrByName)
{
    QSharedPointer<NCAVhost> b80 = host(QStringLiteral("b"), {80});
    QSharedPointer<NCAVhost> a8080 = host(QStringLiteral("a"), {8080});
    QSharedPointer<NCAVhost> a443 = host(QStringLiteral("a"), {443});
    // Text order again: "a:443" comes before "a:8080" because '4' is lower than '8', not because
    // 443 is the smaller number.
    EXPECT_TRUE(NCAVhost::SortFunctor(a443, a8080));
    EXPECT_TRUE(NCAVhost::SortFunctor(a8080, b80));
    // With equal names neither comes first. A sort needs this strict comparison, answering true
    // for equal elements would break it.
    EXPECT_FALSE(NCAVhost::SortFunctorByName(a443, a8080));
    EXPECT_TRUE(NCAVhost::SortFunctorByName(a443, b80));
    // Capital letters come before small ones, so the order follows the character codes and not a
    // dictionary.
    EXPECT_TRUE(NCAVhost::SortFunctorByName(host(QStringLiteral("Z"), {}), host(QStringLiteral("a"), {})));
}

TEST(NCAVhostRecord, ProductPortsAreTheBuiltInSixUntilTheGuiPortsAreSet)
{
    KovoPortsGuard guard;
    // The set belongs to the process, so the test starts from the built-in ports whatever ran
    // before it.
    NCAVhost::setKovoServerPorts({});
    EXPECT_TRUE(host(QStringLiteral("gui"), {10091})->isKovoInternalVhost());
    EXPECT_TRUE(host(QStringLiteral("gui"), {10083})->isKovoInternalVhost());
    EXPECT_FALSE(host(QStringLiteral("shop"), {80})->isKovoInternalVhost());

    NCAVhost::setKovoServerPorts({10081, 10082, 10083});
    // The new set replaces the built-in one instead of extending it, so 10091 no longer belongs to
    // the product.
    EXPECT_FALSE(host(QStringLiteral("gui"), {10091})->isKovoInternalVhost());
    EXPECT_TRUE(host(QStringLiteral("gui"), {10082})->isKovoInternalVhost());

    // Only the first binding decides.
    QSharedPointer<NCAVhost> mixed = host(QStringLiteral("mixed"), {80, 10082});
    EXPECT_FALSE(mixed->isKovoInternalVhost());

    NCAVhost::setKovoServerPorts({});
    EXPECT_TRUE(host(QStringLiteral("gui"), {10091})->isKovoInternalVhost());
}

TEST(NCAVhostRecord, DocumentRootIsCleaned)
{
    // Doubled slashes, "." and ".." are resolved as text and a trailing slash is dropped, except
    // for the root itself. An empty path stays empty and does not become ".", and a relative path
    // stays relative.
    const struct
    {
        const char* given;
        const char* stored;
    } cases[] = {{"/var/www//html/./", "/var/www/html"},
                 {"/var/www/a/../b", "/var/www/b"},
                 {"/", "/"},
                 {"", ""},
                 {"relative/./dir/", "relative/dir"}};
    NCAVhost vhost(KDebug::DEVNULL, NCAVhost::VHOST_TYPE_CONFIG_FILE);
    for (const auto& c : cases) {
        vhost.setDocumentRoot(QString::fromLatin1(c.given));
        EXPECT_EQ(vhost.DOCUMENT_ROOT, QString::fromLatin1(c.stored)) << c.given;
    }
}

TEST(NCAVhostRecord, CopyTakesTheEditButKeepsIdentityAndStamps)
{
    // Each member that has to survive gets a value that differs from the edit's, so that a wrongly
    // copied one shows.
    QSharedPointer<NCAVhost> stored = host(QStringLiteral("shop"), {80});
    stored->ID = 7;
    stored->CONFIG_FILE = QStringLiteral("/etc/sites.d/shop.conf");
    stored->LAST_UPDATED = 1000;
    stored->REAL_DOCUMENT_ROOT = QStringLiteral("/real");
    stored->ORIG_DOCUMENT_ROOT = QStringLiteral("/orig");
    stored->local_id = 3;

    // The ports are given unsorted on purpose; the last check of this test depends on that.
    QSharedPointer<NCAVhost> edit = host(QStringLiteral("renamed"), {8080, 443});
    edit->ID = 99;
    edit->CONFIG_FILE = QStringLiteral("/elsewhere.conf");
    edit->TEXT = QStringLiteral("<VirtualHost *:8080>");
    edit->setDocumentRoot(QStringLiteral("/srv/new"));
    edit->OWNER = NCAVhost::OWNER_MANAGED;
    edit->CREATED_AT = 500;
    edit->IS_SSL = 1;
    edit->IS_DEFAULT = true;
    edit->CRT_FILE = QStringLiteral("crt");
    edit->SSL_APP_NAME = QStringLiteral("app");
    edit->APPLICATION_POOL = QStringLiteral("pool");
    edit->VHOST_TYPE = NCAVhost::VHOST_TYPE_IIS;

    stored->copy(edit);
    EXPECT_EQ(stored->ID, 7);
    // The name is not taken over, so copy() cannot rename a host; the id, the configuration file
    // and the type stay as well.
    EXPECT_EQ(stored->NAME, QStringLiteral("shop"));
    EXPECT_EQ(stored->CONFIG_FILE, QStringLiteral("/etc/sites.d/shop.conf"));
    EXPECT_EQ(stored->VHOST_TYPE, NCAVhost::VHOST_TYPE_CONFIG_FILE);
    EXPECT_EQ(stored->REAL_DOCUMENT_ROOT, QStringLiteral("/real"));
    EXPECT_EQ(stored->ORIG_DOCUMENT_ROOT, QStringLiteral("/orig"));
    EXPECT_EQ(stored->local_id, 3);
    EXPECT_GT(stored->LAST_UPDATED, 1000);
    EXPECT_EQ(stored->TEXT, edit->TEXT);
    EXPECT_EQ(stored->DOCUMENT_ROOT, QStringLiteral("/srv/new"));
    EXPECT_EQ(stored->OWNER, NCAVhost::OWNER_MANAGED);
    // The creation time comes from the edit, while LAST_UPDATED moves on from the old 1000.
    EXPECT_EQ(stored->CREATED_AT, 500);
    EXPECT_EQ(stored->IS_SSL, 1);
    EXPECT_TRUE(stored->IS_DEFAULT);
    EXPECT_EQ(stored->CRT_FILE, QStringLiteral("crt"));
    EXPECT_EQ(stored->SSL_APP_NAME, QStringLiteral("app"));
    EXPECT_EQ(stored->APPLICATION_POOL, QStringLiteral("pool"));
    ASSERT_EQ(stored->bindings.size(), 2);
    // The edit lists 8080 first and was never sorted, so the copied bindings have been put in
    // order: "*::443" before "*::8080".
    EXPECT_EQ(stored->bindings.at(0).PORT, 443);
}

TEST(NCAVhostRecord, RowConstructorReadsColumnsByName)
{
    QSqlRecord row;
    // Appends a column whose type is taken from the value, so the record looks like a fetched row
    // without a database.
    const auto add = [&row](const char* name, const QVariant& value) {
        QSqlField field(QString::fromLatin1(name), value.type());
        field.setValue(value);
        row.append(field);
    };
    // LAST_UPDATED stands before ID on purpose: a reader that went by position would mix up the
    // two.
    add("LAST_UPDATED", 20);
    add("ID", 12);
    add("NAME", QStringLiteral("shöp"));
    add("CREATED_AT", 10);
    add("OWNER", 1);
    add("IS_SSL", 1);
    // The value 2 reads back as false, so a number other than zero is not enough to make a host
    // the default.
    add("IS_DEFAULT", 2);
    add("VHOST_TYPE", 7);
    add("DOCUMENT_ROOT", QStringLiteral("/srv/shop"));
    // This column and PORT are present but not taken over: the unique name is computed from the
    // bindings, and those come from their own table.
    add("UNIQUE_NAME", QStringLiteral("ignored:1"));
    add("PORT", 443);
    // A field without a value is null in Qt, and it has to arrive as an empty text.
    QSqlField nullText(QStringLiteral("TEXT"), QVariant::String);
    row.append(nullText);

    NCAVhost vhost(row);
    EXPECT_EQ(vhost.ID, 12);
    EXPECT_EQ(vhost.NAME, QStringLiteral("shöp"));
    EXPECT_EQ(vhost.CREATED_AT, 10);
    EXPECT_EQ(vhost.LAST_UPDATED, 20);
    EXPECT_EQ(vhost.OWNER, 1);
    EXPECT_EQ(vhost.IS_SSL, 1);
    EXPECT_FALSE(vhost.IS_DEFAULT);
    EXPECT_EQ(vhost.VHOST_TYPE, NCAVhost::VHOST_TYPE_IIS);
    EXPECT_EQ(vhost.DOCUMENT_ROOT, QStringLiteral("/srv/shop"));
    EXPECT_TRUE(vhost.TEXT.isEmpty());
    EXPECT_TRUE(vhost.bindings.isEmpty());
    EXPECT_EQ(vhost.local_id, 0);
    // A row carries no stream, so a record built this way logs to STDERR until its log member is
    // set.
    EXPECT_EQ(vhost.log, KDebug::STDERR);
}

TEST(NCAVhostRecord, ExpandSymlinkFollowsTheLastComponentAndStopsAtACycle)
{
    QTemporaryDir dir;
    const QString real = dir.filePath(QStringLiteral("real"));
    ASSERT_TRUE(QDir().mkpath(real));
    const QString link1 = dir.filePath(QStringLiteral("link1"));
    const QString link2 = dir.filePath(QStringLiteral("link2"));
    ASSERT_TRUE(QFile::link(real, link1));
    ASSERT_TRUE(QFile::link(link1, link2));

    // The trailing slash is removed first, then link2 leads to link1 and that to the real
    // directory.
    EXPECT_EQ(expandSymlink(link2 + QLatin1Char('/')), real);
    EXPECT_EQ(expandSymlink(real + QLatin1Char('/')), real);
    EXPECT_EQ(expandSymlink(QStringLiteral("/")), QStringLiteral("/"));

    // A link below a linked parent is not resolved.
    const QString throughParent = link1 + QStringLiteral("/inner");
    EXPECT_EQ(expandSymlink(throughParent), throughParent);

    const QString loopA = dir.filePath(QStringLiteral("loopA"));
    const QString loopB = dir.filePath(QStringLiteral("loopB"));
    // The first argument is the target, the second the new link. loopB does not exist yet, which
    // is fine for a symbolic link, and the next line closes the circle.
    ASSERT_TRUE(QFile::link(loopB, loopA));
    ASSERT_TRUE(QFile::link(loopA, loopB));
    const QString end = expandSymlink(loopA);
    // Either end is accepted; what counts is that the call returns at all instead of following the
    // two links forever.
    EXPECT_TRUE(end == loopA || end == loopB) << end.toStdString();

    NCAVhost vhost(KDebug::DEVNULL, NCAVhost::VHOST_TYPE_CONFIG_FILE);
    // These two setters follow links before they store the path, so both arrive at the same
    // directory, with or without a trailing slash.
    vhost.setRealDocumentRoot(link2);
    vhost.setOrigDocumentRoot(link1 + QLatin1Char('/'));
    EXPECT_EQ(vhost.REAL_DOCUMENT_ROOT, real);
    EXPECT_EQ(vhost.ORIG_DOCUMENT_ROOT, real);
}

TEST(NCAVhostRecord, TextFromFileIsTheWholeFileUpToANulByte)
{
    TestLogCapture capture;
    QTemporaryDir dir;
    NCAVhost vhost(capture.id(), NCAVhost::VHOST_TYPE_CONFIG_FILE);
    QByteArray content("<VirtualHost *:80>\n  ServerName \xc3\xa9.test\n</VirtualHost>\n");
    // The NUL has to be appended as a single character, since the literal above ends at its own
    // terminator. "after" then stands behind it and must not show up in the text.
    content.append('\0');
    content.append("after");
    const QString file = TestFiles::write(dir.filePath(QStringLiteral("shop.conf")), content);
    vhost.setTextFromFile(file);
    EXPECT_EQ(vhost.TEXT, QStringLiteral("<VirtualHost *:80>\n  ServerName é.test\n</VirtualHost>\n"));

    // A file that cannot be opened leaves the earlier text in place and writes one warning, so a
    // caller does not notice the failure from TEXT.
    vhost.setTextFromFile(dir.filePath(QStringLiteral("missing.conf")));
    EXPECT_EQ(vhost.TEXT, QStringLiteral("<VirtualHost *:80>\n  ServerName é.test\n</VirtualHost>\n"));
    EXPECT_EQ(capture.linesWith(QStringLiteral("setTemplateFromFile: error occured while opening file for read:")).size(),
              1);
    EXPECT_EQ(capture.linesWith(QStringLiteral("WARNING")).size(), 1);
}

TEST(NCAVhostRecord, FileDeleterRemovesItsFileAndIsQuietWithoutOne)
{
    TestLogCapture capture;
    QTemporaryDir dir;
    const QString file = TestFiles::write(dir.filePath(QStringLiteral("_kovo_tmp_shop.conf")), "x");
    { NCAFileDeleter deleter(file, capture.id()); }
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(capture.linesWith(QStringLiteral("Removed vhost file")).size(), 1);

    { NCAFileDeleter deleter(QString(), capture.id()); }
    { NCAFileDeleter deleter(file, capture.id()); }
    // Still the one line of the first removal: an empty name and a file that is already gone write
    // nothing.
    EXPECT_EQ(capture.text().count(QLatin1Char('\n')), 1) << capture.text().toStdString();

    // A record owns its deleter: the temporary file goes with the record.
    const QString temporary = TestFiles::write(dir.filePath(QStringLiteral("_kovo_tmp_other.conf")), "x");
    {
        NCAVhost vhost(capture.id(), NCAVhost::VHOST_TYPE_CONFIG_FILE);
        vhost.fileDeleter.reset(new NCAFileDeleter(temporary, capture.id()));
    }
    // The inner scope has ended, so the record was destroyed and its deleter with it.
    EXPECT_FALSE(QFile::exists(temporary));
}

TEST(NCAVhostRecord, PrintHonoursTheStreamLevelAndTheLongFormListsBindings)
{
    TestLogCapture capture;
    KDebug::setDebugLevel(capture.id(), KDebug::KNOTICE);
    QSharedPointer<NCAVhost> vhost = host(QStringLiteral("shop"), {80, 443});
    vhost->log = capture.id();
    vhost->sortBindings();
    vhost->ID = 4;
    // The name is set after sorting, so it goes to port 443. Sorting again would move this binding
    // behind "*::80", because its key is now "*:shop.test:443" and 's' is higher than ':'.
    vhost->bindings[0].HOSTNAME = QStringLiteral("shop.test");

    // DBG1 is more detailed than the NOTICE level set above, so nothing may be written.
    vhost->print(KDebug::KDBG1);
    EXPECT_TRUE(capture.text().isEmpty());
    vhost->print(KDebug::KNOTICE);
    const QStringList lines = capture.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A heading and thirteen fields, one log line for each. The port field shows the first
    // binding's port, and the list of bindings appears in the long text form instead.
    ASSERT_EQ(lines.size(), 14);
    EXPECT_TRUE(lines.at(0).contains(QLatin1String("NOTICE] VirtualHost                :")));
    EXPECT_TRUE(lines.at(1).contains(QLatin1String("NOTICE]     ID                     : 4")));
    EXPECT_TRUE(lines.at(4).contains(QLatin1String("NOTICE]     Port                   : 443")));
    EXPECT_TRUE(lines.at(13).contains(QLatin1String("NOTICE]     SSL App Name           :")));

    const QString longForm = vhost->toString(false);
    EXPECT_TRUE(longForm.startsWith(QLatin1String("VirtualHost     :\n    ID                     : 4\n")));
    EXPECT_TRUE(longForm.contains(QLatin1String("    Name                   : shop\n")));
    // The host name comes first here, before the address and the port, unlike in the sort key. The
    // second binding has no host name, hence the leading colon.
    EXPECT_TRUE(longForm.endsWith(QLatin1String("    Binding 0              : shop.test:*:443\n"
                                                "    Binding 1              : :*:80\n")))
        << longForm.toStdString();
}
