// IIS sites through a fake appcmd: a script found where the handler looks for
// appcmd.exe under WINDIR, printing canned listings in appcmd's forms and
// recording the arguments it gets.
#include "NCAIISHandler.h"

#include "KException.h"
#include "KovoServerInfo.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "ThrownText.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
// The fake tool: listings come from files beside it, "<dir>/fail" makes
// changing commands fail, and every run appends its arguments, one per line.
const char* const kAppcmd = R"SH(#!/bin/sh
D="$(dirname "$0")"
for a in "$@"; do printf '%s\n' "$a" >> "$D/args"; done
echo "--" >> "$D/args"
case "$1 $2" in
"list sites")
    if [ "$3" = "/config" ]; then cat "$D/listing.xml"; exit "$(cat "$D/listing.rc" 2>/dev/null || echo 0)"; fi
    cat "$D/sites.txt"; exit 0 ;;
"list app")
    if [ -n "$3" ]; then grep -F "APP \"$3\"" "$D/apps.txt"; exit $?; fi
    cat "$D/apps.txt"; exit 0 ;;
"list apppool") cat "$D/pools.txt"; exit 0 ;;
esac
if [ -e "$D/fail" ]; then echo "ERROR ( message:Cannot $1 $2. )"; exit 1; fi
if [ "$1" = "recycle" ] && [ "$3" = "BrokenPool" ]; then echo "ERROR ( message:pool is stopped )"; exit 5; fi
echo "$1 done"
)SH";

// Sites stand side by side with no enclosing root element. The six entries cover the cases the
// tests need: two named "Shop", two names that differ just in case, one site without an http or
// https binding and one without any. From these six the detection test expects four records,
// because the second "Shop" takes the place of the first and "KovoGui" is left out.
const char* const kListing = R"XML(<site name="Shop" id="2" serverAutoStart="true">
    <bindings>
        <binding protocol="http" bindingInformation="*:80:" />
        <binding protocol="https" bindingInformation="10.0.0.5:443:shop.test" />
        <binding protocol="net.tcp" bindingInformation="808:*" />
    </bindings>
    <application path="/" applicationPool="ShopPool">
        <virtualDirectory path="/" physicalPath="/srv/www/shop" />
    </application>
    <application path="/api" applicationPool="ApiPool">
        <virtualDirectory path="/" physicalPath="/srv/www/shop/api" />
    </application>
</site>
<site name="Default Web Site" id="1">
    <bindings>
        <binding protocol="http" bindingInformation="*:8080:" />
    </bindings>
    <application path="/">
        <virtualDirectory path="/" physicalPath="%ROOT%/var/apps/http/default/80/_docroot_" />
    </application>
</site>
<site name="KovoGui" id="3">
    <bindings><binding protocol="http" bindingInformation="*:10081:" /></bindings>
    <application path="/" applicationPool="Gui">
        <virtualDirectory path="/" physicalPath="%ROOT%/gui" />
    </application>
</site>
<site name="Empty" id="4">
    <bindings><binding protocol="ftp" bindingInformation="*:21:" /></bindings>
</site>
<site name="Shop" id="5">
    <bindings><binding protocol="http" bindingInformation="*:81:" /></bindings>
</site>
<site name="default web site" id="6">
</site>
)XML";

// Gives each test its own temporary directory holding the fake tool and its canned answers. The
// script reads those files afresh at every run, so a test may change an answer with put() between
// two calls on the same handler, and runs() shows afterwards what the handler really asked for.
class NCAIISHandlerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        savedWindir = qgetenv("WINDIR");
        // qgetenv gives an empty array both for an unset variable and for an empty one, so this
        // flag is what lets TearDown tell the two apart.
        hadWindir = qEnvironmentVariableIsSet("WINDIR");
        qputenv("WINDIR", dir.filePath(QStringLiteral("win")).toUtf8());
        // On a Unix file system a backslash is an ordinary character, so this is one file directly
        // in the temporary directory, named "win\system32\inetsrv\appcmd.exe". That is why the
        // script's dirname yields the temporary directory, and why the files written by put() lie
        // beside it.
        const QString appcmd = dir.filePath(QStringLiteral("win\\system32\\inetsrv\\appcmd.exe"));
        TestFiles::write(appcmd, kAppcmd);
        // The script is started as a program, so it needs the execute bit, and the shell that
        // interprets it needs the read bit.
        QFile::setPermissions(appcmd, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QByteArray listing(kListing);
        // The temporary directory differs from run to run, so the installation's path can be
        // filled in just now. It puts the document roots of "Default Web Site" and "KovoGui" under
        // root().
        listing.replace("%ROOT%", root().toUtf8());
        put("listing.xml", listing);
        // "Shop Two" shares a beginning with "Shop", and "Stopped" has another state. The last
        // entry breaks off before its state, so its first line has no "state:Started" although the
        // site is listed.
        put("sites.txt", "SITE \"Shop\" (id:2,bindings:http/*:80:,state:Started)\n"
                         "SITE \"Shop Two\" (id:7,bindings:http/*:82:,state:Started)\n"
                         "SITE \"Stopped\" (id:8,bindings:http/*:83:,state:Stopped)\n"
                         "SITE \"Default Web Site\" (id:1,bindings:http/*:8080:,\nstate:Started)\n");
        // For a named application the script searches for the name with both quotes around it.
        // "Shop/api" thus matches one line, while "Shop/web" matches none and the run ends with
        // grep's status 1 and no output.
        put("apps.txt", "APP \"Shop/\" (applicationPool:ShopPool)\n"
                        "APP \"Shop/api\" (applicationPool:ApiPool)\n"
                        "APP \"Default Web Site/\" (applicationPool:DefaultAppPool)\n");
        // The second name contains quotes of its own and the third line is no pool at all, so a
        // reader has to find the closing quote of a name and pass over foreign lines.
        put("pools.txt", "APPPOOL \"DefaultAppPool\" (MgdVersion:v4.0,MgdMode:Integrated,state:Started)\n"
                         "APPPOOL \"Shop \"Pool\"\" (MgdVersion:v4.0,state:Started)\n"
                         "something else\n"
                         "APPPOOL \"ApiPool\" (state:Stopped)\n");
    }
    // The environment belongs to the whole process, so a changed WINDIR would reach the tests that
    // run later. This also covers the test that unsets the variable itself.
    void TearDown() override
    {
        if (hadWindir)
            qputenv("WINDIR", savedWindir);
        else
            qunsetenv("WINDIR");
    }

    QString root() const { return dir.filePath(QStringLiteral("kovo")); }
    // Writing a name again replaces the earlier answer, which the next run of the tool then
    // prints.
    void put(const char* name, const QByteArray& content) { TestFiles::write(dir.filePath(QString::fromLatin1(name)), content); }
    /// The argument lists of the runs so far, each as one list.
    QList<QStringList> runs() const
    {
        // Starts with one open list, and each "--" closes the current list by opening the next.
        // "list", "sites", "--" therefore gives {list, sites} and an empty list behind it. Empty
        // lines are skipped, so an empty argument would not show up here.
        QList<QStringList> result{QStringList()};
        for (const QString& line : QString::fromUtf8(TestFiles::read(dir.filePath(QStringLiteral("args")))).split(QLatin1Char('\n'))) {
            if (line == QLatin1String("--"))
                result << QStringList();
            else if (!line.isEmpty())
                result.last() << line;
        }
        // The list opened after the last "--" belongs to no run. With nothing recorded it is the
        // initial list that goes, and the result is empty.
        result.removeLast();
        return result;
    }

    // QCoreApplication keeps a reference to argc, so argc has to be declared before app, to be
    // built earlier and destroyed later.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    QTemporaryDir dir;
    TestLogCapture capture;
    QByteArray savedWindir;
    bool hadWindir = false;
};

QString bindings(const QSharedPointer<NCAVhost>& v)
{
    QStringList result;
    for (const NCAVhost::Binding& b : v->bindings)
        result << QStringLiteral("%1|%2|%3|%4").arg(b.ADDRESS).arg(b.PORT).arg(b.HOSTNAME).arg(b.IS_SSL ? 1 : 0);
    return result.join(QLatin1Char(' '));
}
} // namespace

TEST_F(NCAIISHandlerTest, SitesBecomeRecordsOrderedByName)
{
    NCAIISHandler handler(root(), capture.id());
    EXPECT_EQ(handler.appcmd(), dir.filePath(QStringLiteral("win\\system32\\inetsrv\\appcmd.exe")));
    const NCAVhost::List sites = handler.detectIISVhosts();
    QStringList names;
    for (const QSharedPointer<NCAVhost>& v : sites)
        names << v->NAME;
    // The order is by character code, so capitals come first and "default web site" ends up last,
    // as a site separate from "Default Web Site".
    EXPECT_EQ(names, (QStringList{QStringLiteral("Default Web Site"), QStringLiteral("Empty"), QStringLiteral("Shop"),
                                  QStringLiteral("default web site")}));
    // One run of the tool has to supply everything about all the sites, with no further query for
    // each site.
    EXPECT_EQ(runs(), (QList<QStringList>{{QStringLiteral("list"), QStringLiteral("sites"), QStringLiteral("/config")}}));

    auto site = sites.begin();
    const QSharedPointer<NCAVhost> defaultSite = *site++;
    EXPECT_EQ(defaultSite->VHOST_TYPE, NCAVhost::VHOST_TYPE_IIS);
    EXPECT_TRUE(defaultSite->IS_DEFAULT);
    EXPECT_EQ(defaultSite->OWNER, NCAVhost::OWNER_KOVO);
    // The application of this site names no pool in the listing, so the expected name is a default
    // rather than a value read from it.
    EXPECT_EQ(defaultSite->APPLICATION_POOL, QStringLiteral("DefaultAppPool"));
    EXPECT_EQ(defaultSite->DOCUMENT_ROOT, root() + QStringLiteral("/var/apps/http/default/80/_docroot_"));
    EXPECT_EQ(defaultSite->getUniqueName(), QStringLiteral("Default Web Site"));

    // The ftp binding is dropped and there is no application element, but the site itself still
    // gets a record, with its pool and document root empty.
    const QSharedPointer<NCAVhost> empty = *site++;
    EXPECT_TRUE(empty->bindings.isEmpty());
    EXPECT_EQ(empty->OWNER, NCAVhost::OWNER_USER);
    EXPECT_TRUE(empty->APPLICATION_POOL.isEmpty());
    EXPECT_TRUE(empty->DOCUMENT_ROOT.isEmpty());

    // The first "Shop" is replaced by the later element of the same name.
    const QSharedPointer<NCAVhost> shop = *site++;
    EXPECT_EQ(bindings(shop), QStringLiteral("*|81||0"));

    // The default site is recognised by its exact spelling, so the lower-case name does not count.
    EXPECT_FALSE((*site)->IS_DEFAULT);
    EXPECT_EQ(capture.linesWith(QStringLiteral("DBG2] Discarding non http website binding Empty : ftp")).size(), 1);
}

TEST_F(NCAIISHandlerTest, BindingsPoolsAndOwnersOfOneSite)
{
    QByteArray listing(kListing);
    // Keeps just the text before the second site. With the full listing the later "Shop" would
    // replace the one examined here.
    listing = listing.left(listing.indexOf("<site name=\"Default Web Site\""));
    put("listing.xml", listing);
    const NCAVhost::List sites = NCAIISHandler(root(), capture.id()).detectIISVhosts();
    ASSERT_EQ(sites.size(), 1u);
    const QSharedPointer<NCAVhost> shop = sites.front();
    // Binding keys sort as text: "*" before "1".
    EXPECT_EQ(bindings(shop), QStringLiteral("*|80||0 10.0.0.5|443|shop.test|1"));
    // The two applications name different pools, and the record is expected to hold that of the
    // later one, "/api", while the document root below comes from the application at "/".
    EXPECT_EQ(shop->APPLICATION_POOL, QStringLiteral("ApiPool"));
    EXPECT_EQ(shop->DOCUMENT_ROOT, QStringLiteral("/srv/www/shop"));
    EXPECT_EQ(shop->OWNER, NCAVhost::OWNER_MANAGED);
    EXPECT_EQ(capture.linesWith(QStringLiteral("Discarding non http website binding Shop : net.tcp")).size(), 1);
}

TEST_F(NCAIISHandlerTest, SiteLookupsAndAFailingListing)
{
    NCAIISHandler handler(root(), capture.id());
    EXPECT_TRUE(handler.siteExists(QStringLiteral("Shop")));
    EXPECT_FALSE(handler.siteExists(QStringLiteral("shop")));
    EXPECT_FALSE(handler.siteExists(QStringLiteral("KovoGui2")));
    // The element is checked piece by piece, so the test does not depend on the order of
    // attributes or on the white space in the returned text.
    const QString xml = handler.getSiteConfigXml(QStringLiteral("KovoGui"));
    EXPECT_TRUE(xml.startsWith(QLatin1String("<site "))) << xml.toStdString();
    EXPECT_TRUE(xml.contains(QLatin1String("name=\"KovoGui\""))) << xml.toStdString();
    EXPECT_TRUE(xml.contains(QLatin1String("physicalPath=\"") + root() + QLatin1String("/gui\""))) << xml.toStdString();
    EXPECT_TRUE(handler.getSiteConfigXml(QStringLiteral("Nothing")).isEmpty());

    // Makes the listing run end with status 3 while it still prints text, as the tool does when it
    // reports an error.
    put("listing.rc", "3");
    put("listing.xml", "ERROR ( message:access denied )");
    // With no usable listing the answer for an unknown site is "exists", unlike the two calls
    // below, which return nothing. Each of the three logs one warning, and this makes the count of
    // 3.
    EXPECT_TRUE(handler.siteExists(QStringLiteral("Nothing")));
    EXPECT_TRUE(handler.detectIISVhosts().empty());
    EXPECT_TRUE(handler.getSiteConfigXml(QStringLiteral("Shop")).isEmpty());
    EXPECT_EQ(capture.linesWith(QStringLiteral("WARNING] Cannot detect IIS vhosts:")).size(), 3);

    // A listing that is not well-formed gives what was read before the fault.
    put("listing.rc", "0");
    put("listing.xml", "<site name=\"A\"><bindings><binding protocol=\"http\" bindingInformation=\"*:80:\"/>");
    const NCAVhost::List partial = handler.detectIISVhosts();
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial.front()->NAME, QStringLiteral("A"));
}

TEST_F(NCAIISHandlerTest, StartedSitesApplicationsAndPools)
{
    NCAIISHandler handler(root(), capture.id());
    EXPECT_TRUE(handler.isWebsiteStarted(QStringLiteral("Shop")));
    EXPECT_FALSE(handler.isWebsiteStarted(QStringLiteral("Stopped")));
    EXPECT_FALSE(handler.isWebsiteStarted(QStringLiteral("Sho")));
    // The site is listed as started, but its state stands on the following line, and the expected
    // answer is false.
    EXPECT_FALSE(handler.isWebsiteStarted(QStringLiteral("Default Web Site")));

    // Site and path are joined to the tool's name for an application: "Shop" and "/api" become
    // "Shop/api". The form with one argument takes that joined name directly.
    EXPECT_TRUE(handler.appExists(QStringLiteral("/api"), QStringLiteral("Shop")));
    EXPECT_FALSE(handler.appExists(QStringLiteral("/web"), QStringLiteral("Shop")));
    EXPECT_TRUE(handler.appExists(QStringLiteral("Default Web Site/")));
    EXPECT_FALSE(handler.appExists(QStringLiteral("Default Web Site/x")));
    const QList<QStringList> all = runs();
    // The four isWebsiteStarted calls made runs 0 to 3, so index 4 is the first appExists call.
    EXPECT_EQ(all.at(4), (QStringList{QStringLiteral("list"), QStringLiteral("app"), QStringLiteral("Shop/api")}));
    EXPECT_EQ(all.last(), (QStringList{QStringLiteral("list"), QStringLiteral("app"), QStringLiteral("Default Web Site/x")}));

    // The outer quotes are removed and the inner ones kept, the stopped pool is included, and the
    // line that is no pool leaves no entry.
    EXPECT_EQ(handler.getAppPools(), (QStringList{QStringLiteral("DefaultAppPool"), QStringLiteral("Shop \"Pool\""),
                                                  QStringLiteral("ApiPool")}));
    EXPECT_EQ(handler.getAppPoolForApp(QStringLiteral("Shop"), QStringLiteral("/api")), QStringLiteral("ApiPool"));
    EXPECT_EQ(handler.getAppPoolForApp(QStringLiteral("Shop"), QStringLiteral("/")), QStringLiteral("ShopPool"));
    EXPECT_TRUE(handler.getAppPoolForApp(QStringLiteral("Shop"), QString()).isEmpty());

    EXPECT_EQ(handler.getAppPoolCmd(QStringLiteral("My Pool"), NCAIISHandler::POOL_RECYCLE),
              (QStringList{handler.appcmd(), QStringLiteral("recycle"), QStringLiteral("apppool"), QStringLiteral("My Pool")}));
    // A value outside the enumeration gives a command without a verb instead of an error.
    EXPECT_EQ(handler.getAppPoolCmd(QStringLiteral("P"), NCAIISHandler::AppPoolCmd(7)),
              (QStringList{handler.appcmd(), QStringLiteral("apppool"), QStringLiteral("P")}));
}

TEST_F(NCAIISHandlerTest, ChangingCommandsPassTheirArgumentsWholeAndReportFailures)
{
    NCAIISHandler handler(root(), capture.id());
    handler.createWebSite(QStringLiteral("My Shop"), QStringLiteral("/srv/my shop"), QStringLiteral("https"),
                          QStringLiteral("My Shop"), 8443);
    handler.modifyWebSiteDocroot(QStringLiteral("My Shop"), QStringLiteral("/srv/new root"));
    handler.deleteWebSite(QStringLiteral("My Shop"));
    // Each argument arrives as one element although it contains blanks, and the quotes and
    // brackets of the "SET" argument arrive unchanged.
    EXPECT_EQ(runs(), (QList<QStringList>{
                          {QStringLiteral("ADD"), QStringLiteral("SITE"), QStringLiteral("/name:My Shop"),
                           QStringLiteral("/bindings:https://My Shop:8443"), QStringLiteral("/physicalPath:/srv/my shop")},
                          {QStringLiteral("SET"), QStringLiteral("SITE"), QStringLiteral("/site.name:My Shop"),
                           QStringLiteral("/application[path='/'].virtualDirectory[path='/'].physicalPath:/srv/new root")},
                          {QStringLiteral("DELETE"), QStringLiteral("SITE"), QStringLiteral("My Shop")}}));
    EXPECT_EQ(capture.linesWith(QStringLiteral("NCAIISHandler::deleteWebSite: Deleting site My Shop")).size(), 1);

    // The script tests for this file after its listing cases, so listings would go on working and
    // just the changing commands fail.
    put("fail", "");
    // The exception carries the tool's output as printed, with its final line break.
    EXPECT_EQ(thrownText([&] { handler.deleteWebSite(QStringLiteral("Shop")); }),
              QStringLiteral("ERROR ( message:Cannot DELETE SITE. )\n"));
    QFile::remove(dir.filePath(QStringLiteral("fail")));

    // Pools are recycled in listing order up to the first failure.
    put("pools.txt", "APPPOOL \"One\" ()\nAPPPOOL \"BrokenPool\" ()\nAPPPOOL \"Three\" ()\n");
    EXPECT_EQ(thrownText([&] { handler.restartAppPools(); }), QStringLiteral("ERROR ( message:pool is stopped )\n"));
    QStringList recycled;
    // The record also holds the earlier commands and the pool listing, so the recycling runs are
    // picked out by their verb. The pool's name is the third argument.
    for (const QStringList& run : runs())
        if (run.value(0) == QLatin1String("recycle"))
            recycled << run.value(2);
    EXPECT_EQ(recycled, (QStringList{QStringLiteral("One"), QStringLiteral("BrokenPool")}));

    // Without WINDIR the path starts with the backslash; a tool that is not there does not start.
    qunsetenv("WINDIR");
    NCAIISHandler missing(KovoServerInfo(root(), QString()), capture.id());
    EXPECT_EQ(missing.appcmd(), QStringLiteral("\\system32\\inetsrv\\appcmd.exe"));
    EXPECT_FALSE(thrownText([&] { missing.deleteWebSite(QStringLiteral("Shop")); }).isEmpty());
    // A tool that runs and fails gave a warning and an empty list, whereas one that cannot be
    // started makes the detection throw.
    EXPECT_THROW(missing.detectIISVhosts(), KException);
}
