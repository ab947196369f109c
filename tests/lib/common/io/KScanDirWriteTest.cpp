#include "IKScanDirValueSorter.h"
#include "KScanDir.h"
#include "TestFiles.h"
#include "TestLogCapture.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Orders extension lines backwards, so that its effect shows.
class ReverseSorter : public IKScanDirValueSorter
{
public:
    explicit ReverseSorter(int* deleted = nullptr) : _deleted(deleted) {}
    ~ReverseSorter() override
    {
        if (_deleted)
            ++*_deleted;
    }
    void sort(KScanDirDirectiveValueExVec_t& values) override { std::reverse(values.begin(), values.end()); }

private:
    int* _deleted;
};

class KScanDirWriteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        KScanDir::setMetadata(KScanDirDirectiveInfoMultimap_t());
    }

    QString path(const QString& name) const { return _dir.filePath(name); }

    QString write(const QString& name, const QByteArray& content, mode_t mode = 0644) const
    {
        const QString p = TestFiles::write(path(name), content);
        ::chmod(QFile::encodeName(p).constData(), mode);
        return p;
    }

    QByteArray read(const QString& p) const
    {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QByteArray logText() const { return _capture.text().toUtf8(); }

    static mode_t modeOf(const QString& p)
    {
        struct stat st;
        return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // A scan directory over one file, scanned; gives the model's key.
    QString load(KScanDir& scanDir, const QString& p) const
    {
        scanDir.addFile(p);
        scanDir.scan();
        return scanDir.directives().firstKey();
    }

    QTemporaryDir _dir;
    TestLogCapture _capture;
    const KDebug::StreamId _log = _capture.id();
};

const QByteArray kPhpIni = "; PHP settings\n"
                           "[PHP]\n"
                           "engine = On   ; the engine\n"
                           "\n"
                           "memory_limit=128M\n"
                           "; a comment between\n"
                           "include_path = \".:/usr/share/php;/opt/lib\" ; paths\n"
                           "[Date]\n"
                           "date.timezone = UTC\n";

TEST_F(KScanDirWriteTest, FlushOfAnUnchangedFileKeepsEveryLineAsItWas)
{
    const QString ini = write("php.ini", kPhpIni);
    KScanDir scanDir(_log);
    load(scanDir, ini);
    scanDir.flush();
    // Unchanged directives keep their spacing and comments.
    EXPECT_EQ(read(ini), kPhpIni);
    // Flushing again changes nothing: the round trip is stable.
    const QByteArray once = read(ini);
    KScanDir again(_log);
    load(again, ini);
    again.flush();
    EXPECT_EQ(read(ini), once);
    EXPECT_FALSE(QFile::exists(ini + ".new"));
}

TEST_F(KScanDirWriteTest, NonDirectiveLinesSurviveByteForByte)
{
    // A header that holds "=", CRLF comments and bytes that are not UTF-8.
    const QByteArray content = "\n\n[HOST=example.com]\r\n; caf\xe9 in Latin-1\r\n# hash=line stays a directive\n"
                               "a = 1\r\n  \t\n[broken ; comment\nb=2";
    const QString ini = write("raw.ini", content);
    KScanDir scanDir(_log);
    load(scanDir, ini);
    scanDir.flush();
    EXPECT_EQ(read(ini), QByteArray("[HOST=example.com]\r\n; caf\xe9 in Latin-1\r\n# hash=line stays a directive\n"
                                    "a = 1\r\n  \t\n[broken ; comment\nb=2\n"));
}

TEST_F(KScanDirWriteTest, ChangesRemovalsAndAdditionsReachTheFile)
{
    const QString ini = write("php.ini", kPhpIni);
    KScanDir scanDir(_log);
    const QString key = load(scanDir, ini);
    scanDir.setStringValue(QStringLiteral("memory_limit"), QStringLiteral("256M"));
    EXPECT_TRUE(scanDir.removeDirective(QStringLiteral("engine"), key, QStringLiteral("whatever")));
    EXPECT_FALSE(scanDir.removeDirective(QStringLiteral("engine"), key, QStringLiteral("On")));
    EXPECT_FALSE(scanDir.removeDirective(QStringLiteral("x"), QStringLiteral("not-in-model.ini"), QString()));
    EXPECT_TRUE(scanDir.addDirective(QStringLiteral("zend.assertions"), key, QStringLiteral("-1")));
    EXPECT_TRUE(scanDir.addDirective(QStringLiteral("apc.enabled"), KScanDirDirectiveValue{"1", key, "PHP"}));
    EXPECT_FALSE(scanDir.addDirective(QStringLiteral("x"), QStringLiteral("other.ini"), QStringLiteral("1")));
    // Unknown names are not created by the two-argument form.
    scanDir.setStringValue(QStringLiteral("unknown.directive"), QStringLiteral("1"));
    scanDir.flush();
    EXPECT_EQ(read(ini), QByteArray("; PHP settings\n"
                                    "[PHP]\n"
                                    "\n"
                                    "memory_limit=256M\n"
                                    "; a comment between\n"
                                    "include_path = \".:/usr/share/php;/opt/lib\" ; paths\n"
                                    "[Date]\n"
                                    "date.timezone = UTC\n"
                                    "\n"
                                    "apc.enabled=1\n"
                                    "zend.assertions=-1\n"));
}

TEST_F(KScanDirWriteTest, WritingBackNeverTurnsADirectiveIntoASectionHeader)
{
    // "[x = y] ; a comment" reads as the directive "[x" with the value "y]";
    // written as "[x=y]" it would read back as a section header. Changes go
    // through names that cannot hold "[", so only the unchanged line is at stake.
    const QByteArray content = "[x = y] ; a comment\n[s]\nk=1\n";
    const QString ini = write("odd.ini", content);
    KScanDir scanDir(_log);
    load(scanDir, ini);
    scanDir.setStringValue(QStringLiteral("k"), QStringLiteral("2"));
    scanDir.flush();
    EXPECT_EQ(read(ini), QByteArray("[x = y] ; a comment\n[s]\nk=2\n"));
    KScanDir back(_log);
    load(back, ini);
    QString value;
    EXPECT_TRUE(back.getStringValue(QStringLiteral("[x"), value));
    EXPECT_EQ(value, QStringLiteral("y]"));
    EXPECT_TRUE(back.getStringValue(QStringLiteral("k"), value));
    EXPECT_EQ(value, QStringLiteral("2"));
}

TEST_F(KScanDirWriteTest, RepeatedKeysKeepTheirLines)
{
    const QString ini = write("two.ini", "x=a\ny=0\nx=b\n");
    KScanDir scanDir(_log);
    load(scanDir, ini);
    scanDir.setStringValue(QStringLiteral("x"), QStringLiteral("changed"));
    scanDir.flush();
    EXPECT_EQ(read(ini), QByteArray("x=changed\ny=0\nx=b\n"));

    // Several entries: the value chooses which one goes.
    const QString many = write("many.ini", "x=a\nx=b\nx=c\n");
    KScanDir other(_log);
    const QString key = load(other, many);
    EXPECT_TRUE(other.removeDirective(QStringLiteral("x"), key, QStringLiteral("\"b\"")));
    EXPECT_FALSE(other.removeDirective(QStringLiteral("x"), key, QStringLiteral("z")));
    other.flush();
    EXPECT_EQ(read(many), QByteArray("x=a\nx=c\n"));
}

TEST_F(KScanDirWriteTest, ExtensionLinesAreWrittenAsOneSortedGroup)
{
    const QString ini = write("ext.ini", "extension=a.so\n\n; between\nextension=b.so\nkovo_extension=k1.so\n"
                                         "other=1\nextension=c.so\nkovo_extension=k2.so\n");
    KScanDir scanDir(_log);
    load(scanDir, ini);
    int deleted = 0;
    scanDir.setExtensionsWriteSorter(new ReverseSorter(&deleted));
    auto* sorter = new ReverseSorter(&deleted);
    scanDir.setExtensionsWriteSorter(sorter);
    EXPECT_EQ(deleted, 1) << "the previous sorter is released";
    scanDir.setExtensionsWriteSorter(sorter);
    EXPECT_EQ(deleted, 1) << "the sorter already held stays";
    scanDir.flush();
    EXPECT_EQ(read(ini), QByteArray("extension=c.so\nextension=b.so\nextension=a.so\n\n; between\n"
                                    "kovo_extension=k2.so\nkovo_extension=k1.so\nother=1\n"));

    // Without a sorter: file order. Extensions of a file without such a line
    // go to the end, unsorted.
    scanDir.setExtensionsWriteSorter(nullptr);
    EXPECT_EQ(deleted, 2);
    const QString plain = write("plain.ini", "other=1\n");
    KScanDir second(_log);
    const QString plainKey = load(second, plain);
    second.setExtensionsWriteSorter(new ReverseSorter);
    EXPECT_TRUE(second.addDirective(QStringLiteral("extension"), plainKey, QStringLiteral("x.so")));
    EXPECT_TRUE(second.addDirective(QStringLiteral("extension"), plainKey, QStringLiteral("y.so")));
    second.flush();
    // The file's last line break leaves an empty last line before them.
    EXPECT_EQ(read(plain), QByteArray("other=1\n\nextension=x.so\nextension=y.so\n"));
}

TEST_F(KScanDirWriteTest, QuotingRule)
{
    struct Case
    {
        const char* name;
        const char* value;
        bool isString;
        const char* expected;
    };
    const Case cases[] = {
        {"include_path", "a b", true, "\"a b\""},
        {"include_path", "  a;b  ", true, "\"a;b\""},
        {"x", "plain", true, "plain"},
        {"x", "  plain  ", true, "  plain  "},
        {"x", "\"already quoted\"", true, "\"already quoted\""},
        {"x", "\"half open", true, "\"half open\""},
        {"x", "half open", true, "\"half open\""},
        {"x", "@ a|b", true, "@\"a|b\""},
        {"x", "@plain", true, "@plain"},
        {"x", "a b", false, "a b"},
        {"x", "E_ALL & ~E_NOTICE", true, "\"E_ALL & ~E_NOTICE\""},
        {"error_reporting", " \"E_ALL & ~E_NOTICE\" ", true, "E_ALL & ~E_NOTICE"},
        {"\"error_reporting\"", "E_ALL | E_STRICT", true, "E_ALL | E_STRICT"},
        {"x", "f(1)$~!", true, "\"f(1)$~!\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KScanDir::normalizeValue(QString::fromLatin1(c.name), QString::fromLatin1(c.value), c.isString),
                  QString::fromLatin1(c.expected))
            << c.name << " = " << c.value;
}

TEST_F(KScanDirWriteTest, SetStringValueQuotesByMetadata)
{
    const QString ini = write("q.ini", "s=1\nnum=1\ntwice=1\nerror_reporting=1\n");
    KScanDirDirectiveInfoMultimap_t metadata;
    metadata.insert({QStringLiteral("num"), KScanDirDirectiveInfo{QStringLiteral("num"), KScanDir::SD_KIND_INT}});
    metadata.insert({QStringLiteral("s"), KScanDirDirectiveInfo{QStringLiteral("s"), KScanDir::SD_KIND_STRING}});
    metadata.insert({QStringLiteral("twice"), KScanDirDirectiveInfo{QStringLiteral("twice"), KScanDir::SD_KIND_INT}});
    metadata.insert({QStringLiteral("twice"), KScanDirDirectiveInfo{QStringLiteral("twice"), KScanDir::SD_KIND_INT}});
    KScanDir::setMetadata(metadata);
    KScanDir scanDir(_log);
    load(scanDir, ini);
    for (const char* name : {"s", "num", "twice", "error_reporting"})
        scanDir.setStringValue(QString::fromLatin1(name), QStringLiteral("a & b"));
    scanDir.flush();
    EXPECT_EQ(read(ini), QByteArray("s=\"a & b\"\nnum=a & b\ntwice=\"a & b\"\nerror_reporting=a & b\n"));
    KScanDir::setMetadata(KScanDirDirectiveInfoMultimap_t());
}

TEST_F(KScanDirWriteTest, FlushWithSectionsRegeneratesTheFile)
{
    const QString ini = write("sections.ini", "; lost comment\nb=2\n[zeta]\nz = \"a b\"\n[alpha]\ny=1\nx=a b\n"
                                              "[empty]\n");
    KScanDir scanDir(_log);
    const QString key = load(scanDir, ini);
    scanDir.setStringValue(QStringLiteral("alpha"), QStringLiteral("w"), QStringLiteral("new"), key);
    scanDir.setStringValue(QString(), QStringLiteral("a"), QStringLiteral("0"), key);
    scanDir.setStringValue(QStringLiteral("alpha"), QStringLiteral("y"), QStringLiteral("2"), key);
    scanDir.flushWithSections();
    EXPECT_EQ(read(ini), QByteArray("a = 0\nb = 2\n\n"
                                    "[alpha]\nw = new\nx = \"a b\"\ny = 2\n\n"
                                    "[zeta]\nz = \"a b\"\n"));
}

TEST_F(KScanDirWriteTest, FileAddedToTheModelIsCreatedOnlyBySectionWrite)
{
    const QString fresh = path("fresh.ini");
    KScanDir scanDir(_log);
    scanDir.setStringValue(QStringLiteral("main"), QStringLiteral("k"), QStringLiteral("v"), fresh);
    scanDir.flush();
    EXPECT_FALSE(QFile::exists(fresh));
    EXPECT_TRUE(logText().contains("ERROR] Error while opening file " + QFile::encodeName(fresh) + " for read "))
        << logText().constData();
    scanDir.flushWithSections();
    EXPECT_EQ(read(fresh), QByteArray("[main]\nk = v\n"));
    const mode_t umaskNow = ::umask(0);
    ::umask(umaskNow);
    EXPECT_EQ(modeOf(fresh), 0666u & ~umaskNow) << "a new file gets the default mode";
}

TEST_F(KScanDirWriteTest, StaticOneShotChanges)
{
    const QString ini = write("one.ini", "; c\na = 1 ; x\nb=2\n");
    KScanDir::updateDirectiveValue(ini, QStringLiteral("b"), QStringLiteral("3 4"), _log);
    EXPECT_EQ(read(ini), QByteArray("; c\na = 1 ; x\nb=\"3 4\"\n"));
    KScanDir::modifyDirective(_log, ini, QStringLiteral("a"), QStringLiteral("9"));
    EXPECT_EQ(read(ini), QByteArray("; c\na=9\nb=\"3 4\"\n"));
    // A directive the file does not hold stays missing; the other lines keep their text.
    write("one.ini", "a = 1\n");
    KScanDir::updateDirectiveValue(ini, QStringLiteral("missing"), QStringLiteral("1"), _log);
    EXPECT_EQ(read(ini), QByteArray("a = 1\n"));
}

TEST_F(KScanDirWriteTest, LineBreaksAndBadNamesAreRefused)
{
    const QString ini = write("safe.ini", "a=1\n");
    KScanDir scanDir(_log);
    const QString key = load(scanDir, ini);
    const QString nul = QStringLiteral("x") + QChar(0) + QStringLiteral("y");
    scanDir.setStringValue(QStringLiteral("a"), QStringLiteral("1\nextension=evil.so"));
    scanDir.setStringValue(QStringLiteral("a"), QStringLiteral("1\r"));
    scanDir.setStringValue(QStringLiteral("a"), nul);
    EXPECT_FALSE(scanDir.addDirective(QStringLiteral("b"), key, QStringLiteral("2\n[evil]")));
    for (const QString& badKey : {QStringLiteral("k=v"), QStringLiteral("k;"), QStringLiteral("[k"),
                                  QStringLiteral("k]"), QStringLiteral("k\nx"), nul})
        EXPECT_FALSE(scanDir.addDirective(badKey, key, QStringLiteral("1"))) << badKey.toStdString();
    scanDir.setStringValue(QStringLiteral("s"), QStringLiteral("k\n"), QStringLiteral("1"), key);
    scanDir.setStringValue(QStringLiteral("s]\nextension=evil.so\n[x"), QStringLiteral("k"), QStringLiteral("1"), key);
    EXPECT_FALSE(scanDir.setFileContent(key, {{QStringLiteral("ok"), {QStringLiteral("1"), key, QString()}},
                                              {QStringLiteral("bad"), {QStringLiteral("1\n2"), key, QString()}}}));
    scanDir.flush();
    EXPECT_EQ(read(ini), QByteArray("a=1\n"));
    EXPECT_TRUE(logText().contains("ERROR] Refusing value of directive a : a value must not hold a line break or NUL"))
        << logText().constData();
    EXPECT_TRUE(logText().contains("ERROR] Refusing directive name k=v : a name must not hold"));
    EXPECT_TRUE(logText().contains("ERROR] Refusing section name"));

    // Sections may hold "=".
    scanDir.setStringValue(QStringLiteral("PATH=/var/www"), QStringLiteral("k"), QStringLiteral("1"), key);
    EXPECT_TRUE(scanDir.setFileContent(key, {{QStringLiteral("a"), {QStringLiteral("2"), key, QString()}},
                                             {QStringLiteral("k"), {QStringLiteral("1"), key, "PATH=/var/www"}}}));
    scanDir.flushWithSections();
    EXPECT_EQ(read(ini), QByteArray("a = 2\n\n[PATH=/var/www]\nk = 1\n"));
}

TEST_F(KScanDirWriteTest, ReplacementKeepsModeAndFollowsLinks)
{
    const QString ini = write("mode.ini", "a=1\n", 02640);
    // Root's rewrite keeps the file another user's (a daemon's that reads it).
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(ini).constData(), 1234, 5678), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(ini).constData(), 02640), 0);
    }
    KScanDir scanDir(_log);
    load(scanDir, ini);
    scanDir.setStringValue(QStringLiteral("a"), QStringLiteral("2"));
    // A stale temporary file from an earlier failure is replaced.
    write("mode.ini.new", "stale", 0666);
    scanDir.flush();
    EXPECT_EQ(read(ini), QByteArray("a=2\n"));
    EXPECT_EQ(modeOf(ini), 02640u);
    EXPECT_FALSE(QFile::exists(ini + ".new"));
    if (root) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(ini).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }

    QDir(_dir.path()).mkdir(QStringLiteral("real"));
    const QString target = write("real/target.ini", "a=1\n", 0600);
    const QString link = path("link.ini");
    ASSERT_TRUE(QFile::link(target, link));
    KScanDir linked(_log);
    linked.addFile(link);
    linked.scan();
    linked.setStringValue(QStringLiteral("a"), QStringLiteral("3"));
    linked.flush();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(read(target), QByteArray("a=3\n"));
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_FALSE(QFile::exists(link + ".new"));
}

TEST_F(KScanDirWriteTest, FailedReplacementLeavesTheFileAndNoTemporary)
{
    // No directory for the temporary file.
    KScanDir nowhere(_log);
    const QString missing = path("no/such/dir/x.ini");
    nowhere.setStringValue(QString(), QStringLiteral("k"), QStringLiteral("v"), missing);
    nowhere.flushWithSections();
    EXPECT_TRUE(logText().contains("WARNING] Error while opening tmp file " + QFile::encodeName(missing) +
                                   ".new . No such file or directory"))
        << logText().constData();

    // The rename fails: a directory stands at the target.
    QDir(_dir.path()).mkpath(QStringLiteral("isdir.ini/inner"));
    KScanDir ontoDir(_log);
    const QString dirTarget = path("isdir.ini");
    ontoDir.setStringValue(QString(), QStringLiteral("k"), QStringLiteral("v"), dirTarget);
    ontoDir.flushWithSections();
    EXPECT_TRUE(logText().contains("WARNING] Rename error: " + QFile::encodeName(dirTarget) + ".new -> "));
    EXPECT_FALSE(QFile::exists(dirTarget + ".new"));

    // The write fails half-way: a file-size limit in a child process.
    const QString ini = write("big.ini", "a=1\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Above the log file's size, below the new content's.
        struct rlimit limit = {64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        KScanDir scanDir(_log);
        scanDir.addFile(ini);
        scanDir.scan();
        scanDir.setStringValue(QStringLiteral("a"), QString(256 * 1024, QLatin1Char('v')));
        scanDir.flush();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(read(ini), QByteArray("a=1\n"));
    EXPECT_FALSE(QFile::exists(ini + ".new"));
    EXPECT_TRUE(logText().contains("WARNING] Error while writing file " + QFile::encodeName(ini) + ".new . "));
}

TEST_F(KScanDirWriteTest, BackupKeepsOneGeneration)
{
    KScanDir empty(_log);
    empty.backup();
    EXPECT_TRUE(logText().contains("DBG2] There are no files to backup... did you remember to call scan() ?"));

    const QString ini = write("b.ini", "a=1\n", 0640);
    KScanDir scanDir(_log);
    load(scanDir, ini);
    scanDir.backup();
    EXPECT_EQ(read(ini + ".backup"), QByteArray("a=1\n"));
    EXPECT_EQ(modeOf(ini + ".backup"), 0640u);
    write("b.ini", "a=2\n", 0640);
    scanDir.setStringValue(QStringLiteral("a"), QStringLiteral("unsaved"));
    scanDir.backup();
    EXPECT_EQ(read(ini + ".backup"), QByteArray("a=2\n")) << "the disk content at the second call";
    EXPECT_TRUE(logText().contains("DBG2] Creating backup for file " + QFile::encodeName(ini)));

    // An old backup that cannot be removed: both warnings.
    const QString other = write("c.ini", "c=1\n");
    QDir(_dir.path()).mkpath(QStringLiteral("c.ini.backup/inner"));
    KScanDir blocked(_log);
    load(blocked, other);
    blocked.backup();
    EXPECT_TRUE(logText().contains("WARNING] Could not remove old backup file: " + QFile::encodeName(other) +
                                   ".backup , "));
    EXPECT_TRUE(logText().contains("WARNING] KScanDir: Failed to backup file: " + QFile::encodeName(other)));
}

} // namespace

TEST_F(KScanDirWriteTest, ARewrittenFileEndsWithALineBreakSoThatALineAppendedStaysALine)
{
    // As an operator adds a directive: echo name=value >> file.
    struct Case
    {
        const char* name;
        bool withSections;
    };
    for (const Case& c : {Case{"in place", false}, Case{"by section", true}}) {
        SCOPED_TRACE(c.name);
        const QString ini = write("global.ini", "kovo.a=1\nkovo.httpd_gid=48");
        KScanDir scanDir(_log);
        load(scanDir, ini);
        scanDir.setStringValue(QStringLiteral("kovo.a"), QStringLiteral("2"));
        c.withSections ? scanDir.flushWithSections() : scanDir.flush();
        ASSERT_TRUE(read(ini).endsWith("48\n")) << read(ini).constData();
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        file.write("kovo.x=1\n");
        file.close();

        KScanDir back(_log);
        load(back, ini);
        for (const auto& expected :
             {std::make_pair("kovo.a", "2"), std::make_pair("kovo.httpd_gid", "48"), std::make_pair("kovo.x", "1")}) {
            QString value;
            EXPECT_TRUE(back.getStringValue(QLatin1String(expected.first), value)) << expected.first;
            EXPECT_EQ(value, QLatin1String(expected.second)) << expected.first;
        }
    }
}
