#include "KSReloadableDirectives.h"

#include <KDebug.h>
#include <TestInstallation.h>
#include <TestLogCapture.h>

#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <utime.h>

namespace
{

struct Update
{
    QString name;
    QVariant value;
};
QList<Update> g_updates;

void recordUpdate(QString& name, QVariant& value)
{
    g_updates.append({name, value});
}

void stamp(const QString& path, time_t seconds)
{
    struct utimbuf times;
    times.actime = seconds;
    times.modtime = seconds;
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), &times), 0);
}

class KSReloadableDirectivesTest : public ::testing::Test
{
protected:
    void SetUp() override { g_updates.clear(); }

    /// Rewrites a file and gives it a chosen modification time.
    void write(const QString& relative, const QByteArray& content, time_t seconds)
    {
        install.writeFile(relative, content);
        stamp(install.path(relative), seconds);
    }

    TestInstallation install;
    const time_t t0 = 1700000000;
};

} // namespace

TEST_F(KSReloadableDirectivesTest, FilesAreReadAgainOnlyWhenTheirTimeMovesForward)
{
    write(QStringLiteral("etc/eventd.ini"), "kovo_monitor.gui_host_name = \"gui.example\"\nm.count=5\nm.flag=1\n", t0);
    QString host = QStringLiteral("initial");
    qint64 count = 42;
    qint32 flag = 7;
    KSReloadableDirectives directives;
    const QString file = install.path(QStringLiteral("etc/eventd.ini"));
    directives.addDirective(QStringLiteral("kovo_monitor.gui_host_name"), file, KSReloadableDirectives::TYPE_STRING,
                            &host, &recordUpdate);
    directives.addDirective(QStringLiteral("m.count"), file, KSReloadableDirectives::TYPE_LONG, &count, &recordUpdate);
    directives.addDirective(QStringLiteral("m.flag"), file, KSReloadableDirectives::TYPE_KOVO_BOOL, &flag, nullptr);

    directives.reload();
    EXPECT_EQ(host, QStringLiteral("initial"));
    EXPECT_TRUE(g_updates.isEmpty());

    // Rewritten within the recorded second: not seen yet.
    write(QStringLiteral("etc/eventd.ini"), "kovo_monitor.gui_host_name=changed\n", t0);
    directives.reload();
    EXPECT_EQ(host, QStringLiteral("initial"));

    write(QStringLiteral("etc/eventd.ini"), "kovo_monitor.gui_host_name = \"gui.example\"\nm.count=5\nm.flag=1\n",
          t0 + 1);
    directives.reload();
    EXPECT_EQ(host, QStringLiteral("gui.example"));
    EXPECT_EQ(count, 5);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(g_updates.size(), 2);
    EXPECT_EQ(g_updates.at(0).name, QStringLiteral("kovo_monitor.gui_host_name"));
    EXPECT_EQ(g_updates.at(0).value, QVariant(QStringLiteral("gui.example")));
    EXPECT_EQ(g_updates.at(1).value, QVariant(5));

    // Same content, newer time: everything is applied again.
    g_updates.clear();
    stamp(file, t0 + 2);
    directives.reload();
    EXPECT_EQ(g_updates.size(), 2);

    // Directives gone or not numbers.
    g_updates.clear();
    count = Q_INT64_C(0x100000005); // only the low 32 bits survive as fallback
    write(QStringLiteral("etc/eventd.ini"), "m.flag=On\n", t0 + 3);
    directives.reload();
    EXPECT_EQ(host, QString());
    EXPECT_EQ(count, 5);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(g_updates.size(), 2);
    EXPECT_EQ(g_updates.at(0).value, QVariant(QString()));
    EXPECT_EQ(g_updates.at(1).value, QVariant(0));
    EXPECT_EQ(g_updates.at(1).value.type(), QVariant::Int);
}

TEST_F(KSReloadableDirectivesTest, RegistrationsRunInFileAndRegistrationOrder)
{
    write(QStringLiteral("b.ini"), "d.x=b\n", t0);
    write(QStringLiteral("a.ini"), "d.x=a\n", t0);
    KSReloadableDirectives directives;
    directives.addDirective(QStringLiteral("d.x"), install.path(QStringLiteral("b.ini")),
                            KSReloadableDirectives::TYPE_STRING, nullptr, &recordUpdate);
    directives.addDirective(QStringLiteral("d.x"), install.path(QStringLiteral("a.ini")),
                            KSReloadableDirectives::TYPE_STRING, nullptr, &recordUpdate);
    directives.addDirective(QStringLiteral("d.x"), install.path(QStringLiteral("b.ini")),
                            KSReloadableDirectives::TYPE_STRING, nullptr, &recordUpdate);
    stamp(install.path(QStringLiteral("a.ini")), t0 + 1);
    stamp(install.path(QStringLiteral("b.ini")), t0 + 1);
    directives.reload();
    QStringList seen;
    for (const Update& u : g_updates)
        seen << u.value.toString();
    EXPECT_EQ(seen, QStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("b")}));
}

TEST_F(KSReloadableDirectivesTest, AMissingFileIsReadOnceItAppearsAndVanishingKeepsValues)
{
    const QString file = install.path(QStringLiteral("later.ini"));
    QString value = QStringLiteral("start");
    KSReloadableDirectives directives;
    directives.addDirective(QStringLiteral("l.v"), file, KSReloadableDirectives::TYPE_STRING, &value, nullptr);
    // What each reload found is told to a caller watching the same file.
    EXPECT_EQ(directives.lastSeen(file), time_t(-2));
    directives.reload();
    EXPECT_EQ(value, QStringLiteral("start"));
    EXPECT_EQ(directives.lastSeen(file), time_t(-1));

    write(QStringLiteral("later.ini"), "l.v=one\n", t0);
    directives.reload();
    EXPECT_EQ(value, QStringLiteral("one"));
    EXPECT_EQ(directives.lastSeen(file), t0);

    ASSERT_TRUE(QFile::remove(file));
    directives.reload();
    EXPECT_EQ(value, QStringLiteral("one"));
    EXPECT_EQ(directives.lastSeen(file), time_t(-1));

    // Restored from a backup with an older time: read again all the same.
    write(QStringLiteral("later.ini"), "l.v=restored\n", t0 - 100);
    directives.reload();
    EXPECT_EQ(value, QStringLiteral("restored"));
    EXPECT_EQ(directives.lastSeen(file), t0 - 100);
    EXPECT_EQ(directives.lastSeen(install.path(QStringLiteral("other.ini"))), time_t(-2));
}

TEST_F(KSReloadableDirectivesTest, UpdatesAreLoggedAndValuesPrintAsText)
{
    TestLogCapture log;

    write(QStringLiteral("r.ini"), "r.s=text\nr.n=12\n", t0);
    QString text;
    qint64 number = 0;
    qint32 flag = -3;
    KSReloadableDirectives directives;
    directives.setLog(log.id());
    const QString file = install.path(QStringLiteral("r.ini"));
    directives.addDirective(QStringLiteral("r.s"), file, KSReloadableDirectives::TYPE_STRING, &text, nullptr);
    directives.addDirective(QStringLiteral("r.n"), file, KSReloadableDirectives::TYPE_LONG, &number, nullptr);
    stamp(file, t0 + 1);
    directives.reload();

    const QByteArray logged = log.text().toUtf8();
    EXPECT_TRUE(logged.contains(("DBG2] Reloadable directives: adding r.s in " + file).toUtf8())) << logged.constData();
    EXPECT_TRUE(logged.contains("DBG2] Reloadable directives: updated r.s with new value: text "))
        << logged.constData();
    EXPECT_TRUE(logged.contains("DBG2] Reloadable directives: updated r.n with new value: 12 ")) << logged.constData();

    KSReloadableDirectives::DirectiveAndVar_t reg{QStringLiteral("x"), KSReloadableDirectives::TYPE_LONG, &number,
                                                  nullptr};
    EXPECT_EQ(reg.valToString(), QStringLiteral("12"));
    reg = {QStringLiteral("x"), KSReloadableDirectives::TYPE_KOVO_BOOL, &flag, nullptr};
    EXPECT_EQ(reg.valToString(), QStringLiteral("-3"));
    reg = {QStringLiteral("x"), KSReloadableDirectives::TYPE_STRING, &text, nullptr};
    EXPECT_EQ(reg.valToString(), QStringLiteral("text"));
    reg = {QStringLiteral("x"), KSReloadableDirectives::TYPE_STRING, nullptr, nullptr};
    EXPECT_EQ(reg.valToString(), QString());
}
