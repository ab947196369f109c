// The end of a process that keeps the request host, with the monitor started
// in it, in a static object, as a benchmark does: the monitor's module
// shutdown must still run before the objects of the extension are destroyed,
// and the process must end cleanly.

#include "ForkedChild.h"
#include "KovoHost.h"
#include "TestEventsListener.h"
#include "TestFiles.h"
#include "TestInstallation.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace {

// Made before the host starts, so destroyed after everything the start-up
// loaded: the order in which a static holder meets the extension's objects.
std::unique_ptr<KovoHost>& heldHost()
{
    static std::unique_ptr<KovoHost> host;
    return host;
}

QJsonObject request(bool withError)
{
    QJsonArray script{QJsonObject{{"call", "render"},
                                  {"file", "/var/www/shop/lib/View.php"},
                                  {"def_line", 10},
                                  {"body", QJsonArray{QJsonObject{{"echo", "<p>cart</p>"}}}}}};
    if (withError)
        script.append(QJsonObject{{"error", "E_USER_ERROR"}, {"message", "cart is empty"}});
    return QJsonObject{{"uri", "/cart.php?step=2"},
                       {"headers", QJsonObject{{"Host", "shop.example"}}},
                       {"file", "/var/www/shop/cart.php"},
                       {"script", script}};
}

} // namespace

TEST(KovoMonitorProcessExit, ModuleShutdownRunsBeforeTheExtensionsObjectsGo)
{
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    QFile rules(TestInstallation::sourceDir() + "/dist/etc/monitor_rules.json");
    ASSERT_TRUE(rules.open(QIODevice::ReadOnly));
    install.writeFile("etc/monitor_rules.json", rules.readAll());
    qputenv("KOVO_TMPDIR", QFile::encodeName(install.path("tmp")));
    ASSERT_TRUE(TestEventsListener::writeCollectorStamp(1000));

    KovoHost::Options options;
    options.recordCalls = false;
    options.sapiName = QStringLiteral("apache2handler");
    options.engineExtensions << QStringLiteral(KOVO_MONITOR_EXT);
    options.defines << "kovo.conf_dir=" + install.path("etc") << QStringLiteral("kovo.httpd_uid=%1").arg(getuid())
                    << QStringLiteral("kovo.httpd_gid=%1").arg(getgid()) << "kovo_monitor.log_verbosity=5";

    // The child is forked before the listener's thread exists: a child
    // holds no copy of a thread's heap blocks that it could never free, and
    // its exit (leak check included) sees only what it made itself. It waits
    // for the listener before it sends anything.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ForkedChild::start([&options, &go]() {
        ::close(go[1]);
        char ready = 0;
        const bool listening = ::read(go[0], &ready, 1) == 1;
        ::close(go[0]);
        if (!listening)
            return 3;
        heldHost().reset(new KovoHost(options));
        QString error;
        if (!heldHost()->startup(&error)) {
            fprintf(stderr, "start-up failed: %s\n", error.toLocal8Bit().constData());
            return 2;
        }
        heldHost()->runRequest(request(false));
        heldHost()->runRequest(request(true));
        // Ends the process with the host still started: exit handlers and
        // static destructors do the rest.
        std::exit(0);
    });
    ::close(go[0]);
    std::unique_ptr<TestEventsListener> listener(new TestEventsListener(install.path("tmp/monitor_events.sock")));
    // Without a listener the child is let go by the pipe's end and reaped.
    if (listener->isListening()) {
        const char ready = 1;
        EXPECT_EQ(::write(go[1], &ready, 1), 1);
    }
    ::close(go[1]);
    EXPECT_EQ(ForkedChild::wait(child), 0);
    ASSERT_TRUE(listener->isListening());
    EXPECT_TRUE(install.readFile("var/log/monitor.log").contains("MSHUTDOWN completed"));
    // The new error of the second request reached the events socket.
    EXPECT_TRUE(listener->waitForFrames(1, 60000));

    listener.reset();
    TestEventsListener::removeCollectorStamp();
    TestFiles::removeSemaphoresKeyedIn(install.path("tmp"));
    qunsetenv("KOVO_TMPDIR");
}
