// The daemon's bus as the service main builds it: the daemon object's own
// slots, then the component handlers. For every event id, who is called, in
// which order (a handler on the directive base stands twice on an id that the
// base, 14, 16 and 93, and the handler itself both connect).
#include "NCATestDaemon.h"

#include "NCAComponentHandlers.h"
#include "NCAEventDispatcher.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

namespace
{
class NCAComponentHandlersOrderTest : public NCADaemonFixture
{
};

/// The handlers of each id of the main bus, in calling order; ids not listed
/// have none. "nca" is the daemon object.
const QMap<int, QStringList>& expectedTable()
{
    static const QMap<int, QStringList> table = [] {
        QMap<int, QStringList> t;
        const auto row = [&t](int id, const char* handlers) {
            t.insert(id, QString::fromLatin1(handlers).split(QLatin1Char(' ')));
        };
        row(0, "sessd deployment pageCache monitor audit vhosts");
        row(1, "deployment audit ui vhosts");
        row(2, "vhosts");
        row(3, "sessd deployment pageCache monitor taskd audit internalEvents vhosts files");
        row(4, "audit");
        row(5, "sessd deployment audit vhosts");
        row(6, "status audit");
        row(7, "nca");
        row(8, "nca");
        row(9, "nca status audit notifications vhosts");
        row(10, "nca status sessd deployment taskd audit vhosts");
        row(11, "status taskd audit");
        row(12, "sessd deployment pageCache monitor audit vhosts");
        row(13, "nca status taskd audit");
        row(14, "sessd sessd deployment pageCache php monitorNode taskd statsd directive notifications statistics "
                "vhosts");
        row(15, "audit");
        row(16, "sessd deployment pageCache php monitorNode taskd statsd directive ui vhosts");
        row(17, "nca php taskd audit statistics");
        for (int id = 28; id <= 43; ++id)
            row(id, "audit");
        row(29, "php audit notifications");
        row(31, "monitorNode audit notifications");
        row(33, "sessd audit notifications");
        row(35, "taskd audit notifications");
        row(37, "deployment audit notifications");
        row(39, "jb audit");
        row(45, "sessd");
        row(46, "sessd");
        row(47, "php taskd");
        row(48, "php");
        for (int id : {49, 50, 51, 52, 53, 54, 73, 74, 100, 101})
            row(id, "notifications");
        row(55, "internalEvents");
        row(56, "deployment audit vhosts");
        row(58, "sessd");
        for (int id : {59, 60, 61, 85, 88, 89, 90, 91, 96, 97, 98})
            row(id, "audit");
        row(67, "status");
        row(70, "nca deployment vhosts");
        row(71, "nca deployment vhosts");
        for (int id : {72, 75, 77, 78})
            row(id, "nca");
        row(79, "deployment php");
        row(80, "vhosts");
        row(81, "php");
        row(84, "php audit");
        row(86, "php audit");
        row(93, "status sessd deployment pageCache pageCache monitorNode monitor taskd directive extensions vhosts "
                "files");
        row(95, "calltrace");
        return t;
    }();
    return table;
}

TEST_F(NCAComponentHandlersOrderTest, EveryIdReachesItsHandlersInTheBusOrder)
{
    loadConfig();
    NCAEventDispatcher* bus = NCAEventDispatcher::get();
    NCAComponentHandlers handlers(bus, *NCA::_config, nca.get());
    const QMap<const KEventHandlerBase*, QString> names = {
        {nca.get(), QStringLiteral("nca")},
        {&handlers.status, QStringLiteral("status")},
        {&handlers.sessd, QStringLiteral("sessd")},
        {&handlers.deployment, QStringLiteral("deployment")},
        {&handlers.pageCache, QStringLiteral("pageCache")},
        {&handlers.php, QStringLiteral("php")},
        {&handlers.monitorNode, QStringLiteral("monitorNode")},
        {&handlers.monitor, QStringLiteral("monitor")},
        {&handlers.taskd, QStringLiteral("taskd")},
        {&handlers.jb, QStringLiteral("jb")},
        {&handlers.statsd, QStringLiteral("statsd")},
        {&handlers.directive, QStringLiteral("directive")},
        {&handlers.extensions, QStringLiteral("extensions")},
        {&handlers.audit, QStringLiteral("audit")},
        {&handlers.notifications, QStringLiteral("notifications")},
        {&handlers.statistics, QStringLiteral("statistics")},
        {&handlers.internalEvents, QStringLiteral("internalEvents")},
        {&handlers.ui, QStringLiteral("ui")},
        {&handlers.vhosts, QStringLiteral("vhosts")},
        {&handlers.calltrace, QStringLiteral("calltrace")},
        {&handlers.files, QStringLiteral("files")},
    };
    // Beyond the daemon's ids too: nothing of the bus may answer an id the
    // table leaves out.
    for (int id = -1; id <= 110; ++id) {
        QStringList called;
        for (const KEventHandlerBase* target : bus->targetsOf(id))
            called << names.value(target, QStringLiteral("another handler"));
        EXPECT_EQ(called.join(QLatin1Char(' ')).toStdString(),
                  expectedTable().value(id).join(QLatin1Char(' ')).toStdString())
            << "event " << id;
    }
}

// The handlers leave the bus with the component set: the daemon's own slots stay.
TEST_F(NCAComponentHandlersOrderTest, TheHandlersDisconnectWhenTheSetGoes)
{
    loadConfig();
    NCAEventDispatcher* bus = NCAEventDispatcher::get();
    {
        NCAComponentHandlers handlers(bus, *NCA::_config, nca.get());
    }
    for (int id = 0; id <= 101; ++id) {
        const int daemonSlots = expectedTable().value(id).count(QStringLiteral("nca"));
        EXPECT_EQ(bus->targetsOf(id).size(), daemonSlots) << "event " << id;
    }
}
} // namespace
