// Whatever number of names the user an earlier recipe gave var/db left there,
// root's restart by the README's recipe moves them all aside and says so in
// one short line: the folder, how many, the first ten, and where the whole
// list lies (a file of root's in that folder, one name a line, quoted as
// bash reads it back). How long that takes is the benchmark's
// (bench/dist/DaemonTakeBackBench).
#include "DaemonStoreNode.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using DaemonStore::bashQuoted;
using DaemonStore::statOf;

/// The i-th name planted: "left-000007", but the second holds a blank and
/// the third a line feed and a byte that is no UTF-8.
QByteArray plantedName(int i)
{
    const QByteArray number = QByteArray::number(i).rightJustified(6, '0');
    switch (i) {
    case 1: return "left " + number;
    case 2: return "left\n\377" + number;
    default: return "left-" + number;
    }
}

/// What lstat says of a path given as bytes; st_mode 0 when there is nothing.
struct stat statOfBytes(const QByteArray& path)
{
    struct stat info = {};
    if (::lstat(path.constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

/// The names in folder `dir` (not "." and ".."), as bytes.
QList<QByteArray> namesIn(const QByteArray& dir)
{
    QList<QByteArray> names;
    DIR* listing = ::opendir(dir.constData());
    if (!listing)
        return names;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    ::closedir(listing);
    return names;
}

struct Case
{
    const char* name;
    int names;
};

const Case kCases[] = {{"Three", 3}, {"Ten", 10}, {"Eleven", 11}, {"AHundredThousand", 100000}};

class DaemonManyNamesTest : public DaemonStore::StoreNodeTest, public ::testing::WithParamInterface<int>
{
protected:
    /// `count` plain files in var/db made by one process of the web server's
    /// user.
    bool plant(int count) const
    {
        const QByteArray db = QFile::encodeName(node.path("var/db"));
        return node.asWebServersUser([&] {
            const int dir = ::open(db.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0)
                return 1;
            for (int i = 0; i < count; ++i) {
                const int fd = ::openat(dir, plantedName(i).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0)
                    return 2;
                ::close(fd);
            }
            return ::close(dir) == 0 ? 0 : 3;
        }) == 0;
    }

    /// What the line says of more than ten names (`named`, between its head
    /// and its tail, in what the start `said`): their count, the first ten of
    /// the list and where the list lies; and the list, in the folder `aside`:
    /// every one of `shown` (sorted), one a line, in a file of root's alone.
    static void expectTheCountTheFirstTenAndTheList(const QByteArray& said, const QByteArray& named,
                                                    const QByteArray& aside, const std::vector<QByteArray>& shown)
    {
        const QByteArray list = aside + "/moved-aside.txt";
        const struct stat listed = statOfBytes(list);
        ASSERT_TRUE(S_ISREG(listed.st_mode)) << list.constData();
        EXPECT_EQ(listed.st_uid, 0u);
        EXPECT_EQ(listed.st_mode & 07777, 0600u);
        EXPECT_EQ(listed.st_nlink, 1u);
        QList<QByteArray> entries = TestFiles::read(QFile::decodeName(list)).split('\n');
        EXPECT_TRUE(entries.last().isEmpty()) << "the list ends with a line feed";
        entries.removeLast();
        QByteArray firstTen;
        for (int i = 0; i < 10 && i < entries.size(); ++i)
            firstTen += (i ? ", " : "") + entries.at(i);
        EXPECT_EQ(named, QByteArray::number(int(shown.size())) + " names, the first " + firstTen +
                             " (all of them, one a line, in " + list + ')');
        std::vector<QByteArray> all(entries.begin(), entries.end());
        std::sort(all.begin(), all.end());
        EXPECT_TRUE(all == shown) << all.size() << " lines in " << list.constData() << " for " << shown.size()
                                  << " names";
        // The folder holds the names, the list and the files the databases
        // taken back were, which the start names in a line of their own.
        QByteArray tookBack;
        for (const QByteArray& line : said.split('\n'))
            if (line.startsWith("took back "))
                tookBack = line;
        for (const QByteArray& name : namesIn(aside))
            EXPECT_TRUE(std::binary_search(shown.begin(), shown.end(), bashQuoted(name)) || name == "moved-aside.txt" ||
                        tookBack.contains(bashQuoted(name) + ", ") || tookBack.contains(bashQuoted(name) + " in "))
                << bashQuoted(name).constData() << " in " << aside.constData() << "; " << tookBack.constData();
    }
};

TEST_P(DaemonManyNamesTest, RootsRestartMovesEveryNameAsideAndSaysSoInOneShortLine)
{
    const int count = kCases[GetParam()].names;
    oneJobOfRootsTaskd();
    ASSERT_TRUE(theEarlierRecipe());
    ASSERT_TRUE(plant(count));

    const ScriptRun restart = theReadmeRecipe();
    expectStarted("taskd", restart);
    EXPECT_EQ(node.storeJob(), "2");

    const QStringList folders = node.takenBack();
    ASSERT_EQ(folders.size(), 1) << folders.join(' ').toStdString();
    // As the start names them: the folders' own paths.
    const QByteArray db = QFile::encodeName(QFileInfo(node.path("var/db")).canonicalFilePath());
    const QByteArray aside = db + '/' + QFile::encodeName(folders.first());
    const struct stat folder = statOfBytes(aside);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    // None left in var/db, every one in the folder, whole.
    std::vector<QByteArray> shown;
    int left = 0;
    int missing = 0;
    for (int i = 0; i < count; ++i) {
        const QByteArray name = plantedName(i);
        shown.push_back(bashQuoted(name));
        left += statOfBytes(db + '/' + name).st_mode != 0;
        missing += !S_ISREG(statOfBytes(aside + '/' + name).st_mode);
    }
    EXPECT_EQ(left, 0) << "names left in var/db";
    EXPECT_EQ(missing, 0) << "names not in " << aside.constData();

    QList<QByteArray> lines;
    for (const QByteArray& line : restart.said.split('\n'))
        if (line.contains("moved aside from "))
            lines << line;
    ASSERT_EQ(lines.size(), 1) << restart.said.left(4096).constData();
    const QByteArray& line = lines.first();
    EXPECT_LT(line.size(), 2048);
    const QByteArray head = "moved aside from " + db + " into " + aside +
                            " (only root may read it), as no database of the installation: ";
    const QByteArray tail = "; look at them there, and remove " + aside + " once nothing in it is wanted";
    ASSERT_TRUE(line.startsWith(head) && line.endsWith(tail)) << line.left(4096).constData();
    const QByteArray named = line.mid(head.size(), line.size() - head.size() - tail.size());
    std::sort(shown.begin(), shown.end());

    if (count <= 10) {
        // Every name in the line.
        std::vector<QByteArray> said;
        for (const QByteArray& name : named.split(','))
            said.push_back(name.trimmed());
        std::sort(said.begin(), said.end());
        EXPECT_EQ(said, shown) << line.constData();
    } else {
        expectTheCountTheFirstTenAndTheList(restart.said, named, aside, shown);
    }

    node.expectVarDbTheOwnersButTaskdsStore();
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds(), (QStringList{"1", "2"}));
}

INSTANTIATE_TEST_SUITE_P(Counts, DaemonManyNamesTest, ::testing::Range(0, int(std::size(kCases))),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(kCases[info.param].name); });
} // namespace
