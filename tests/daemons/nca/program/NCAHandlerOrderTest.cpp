// The component handlers the daemon keeps for its run, on a bus of their
// own: for every event id, which handlers it reaches and in which order (the
// bus calls them in the order they connected), and what a directive change
// and a restart of the Java bridge leave in the node's messages.
#include "NCAAuditHandler.h"
#include "NCACalltraceHandler.h"
#include "NCAClusterDbFixture.h"
#include "NCAComponentHandlers.h"
#include "NCADaemonRestartEvent.h"
#include "NCADeploymentHandler.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtensionsData.h"
#include "NCAExtensionsHandler.h"
#include "NCAFilesHandler.h"
#include "NCAInternalEventHandler.h"
#include "NCAJBHandler.h"
#include "NCAMonitorHandler.h"
#include "NCAMonitorNodeHandler.h"
#include "NCANotificationsHandler.h"
#include "NCAPHPHandler.h"
#include "NCAPageCacheHandler.h"
#include "NCASessdHandler.h"
#include "NCAStatisticsHandler.h"
#include "NCAStatsdHandler.h"
#include "NCAStatusHandler.h"
#include "NCATaskdHandler.h"
#include "NCAUIHander.h"
#include "NCAVhostsHandler.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

namespace
{
// Checks which component handlers each event id reaches, and what two kinds of event leave in
// NCA_MESSAGES. One test turns the targets the bus reports into class names and compares them with
// a table, then drops the handlers and expects an empty bus. The other raises events through the
// bus and reads the messages back from the database. Both tests build their own bus and pass it to
// NCAComponentHandlers, while the daemon object, the config and the extension data come from
// shared state.
std::string nameOf(const std::type_info& type)
{
    // The demangler sets status to 0 on success and returns a buffer from malloc. On failure the
    // buffer is null and the raw type name is used instead.
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const std::string name = status == 0 ? readable : type.name();
    // The name has been copied by now, so the buffer can go. After a failed demangling this frees
    // a null pointer, which does nothing.
    std::free(readable);
    return name;
}

// The pack expands from left to right, so the order of the template arguments is the calling order
// the table expects. Repeated types stay: names<Se, Se, De>() gives three entries, the first two
// equal.
template <class... Handlers> std::vector<std::string> names()
{
    // Going through nameOf here and for the live targets gives both sides of the comparison the
    // same spelling, even where demangling fails.
    return {nameOf(typeid(Handlers))...};
}

using St = NCAStatusHandler;
using Se = NCASessdHandler;
using De = NCADeploymentHandler;
using Pc = NCAPageCacheHandler;
using Php = NCAPHPHandler;
using Mn = NCAMonitorNodeHandler;
using Mo = NCAMonitorHandler;
using Ta = NCATaskdHandler;
using Jb = NCAJBHandler;
using Sd = NCAStatsdHandler;
using Di = NCADirectiveHandler;
using Ex = NCAExtensionsHandler;
using Au = NCAAuditHandler;
using No = NCANotificationsHandler;
using Sa = NCAStatisticsHandler;
using In = NCAInternalEventHandler;
using Ui = NCAUIHander;
using Vh = NCAVhostsHandler;
using Ct = NCACalltraceHandler;
using Fi = NCAFilesHandler;
} // namespace

class NCAHandlerOrderTest : public NCAClusterDbFixture
{
protected:
    /// "context key type" of every message of the node, in row order.
    QStringList messages()
    {
        // A row with context 2, key apd and type 2 becomes "2 apd 2". Sorting by MSG_ID keeps the
        // list in a fixed order, so a test can compare it as a whole and notice a missing, extra
        // or misplaced message.
        QStringList result;
        for (const QStringList& row :
             rows(QStringLiteral("select CONTEXT, MSG_KEY, TYPE from NCA_MESSAGES order by MSG_ID")))
            result << row.join(QLatin1Char(' '));
        return result;
    }
};

TEST_F(NCAHandlerOrderTest, EveryEventReachesItsHandlersInTheBusOrder)
{
    // Declared before the handlers, so it outlives them and can still be asked for its targets
    // once they are gone.
    NCAEventDispatcher bus;
    // The handlers of each id, in calling order. A handler built on the
    // directive handler appears once more for each of the base's connections
    // (14, 16 and 93), before its own member of that id.
    const std::map<int, std::vector<std::string>> expected{
        {0, names<Se, De, Pc, Mo, Au, Vh>()},
        {1, names<De, Au, Ui, Vh>()},
        {2, names<Vh>()},
        {3, names<Se, De, Pc, Mo, Ta, Au, In, Vh, Fi>()},
        {4, names<Au>()},
        {5, names<Se, De, Au, Vh>()},
        {6, names<St, Au>()},
        {9, names<St, Au, No, Vh>()},
        {10, names<St, Se, De, Ta, Au, Vh>()},
        {11, names<St, Ta, Au>()},
        {12, names<Se, De, Pc, Mo, Au, Vh>()},
        {13, names<St, Ta, Au>()},
        {14, names<Se, Se, De, Pc, Php, Mn, Ta, Sd, Di, No, Sa, Vh>()},
        {15, names<Au>()},
        {16, names<Se, De, Pc, Php, Mn, Ta, Sd, Di, Ui, Vh>()},
        {17, names<Php, Ta, Au, Sa>()},
        {28, names<Au>()},
        {29, names<Php, Au, No>()},
        {30, names<Au>()},
        {31, names<Mn, Au, No>()},
        {32, names<Au>()},
        {33, names<Se, Au, No>()},
        {34, names<Au>()},
        {35, names<Ta, Au, No>()},
        {36, names<Au>()},
        {37, names<De, Au, No>()},
        {38, names<Au>()},
        {39, names<Jb, Au>()},
        {40, names<Au>()},
        {41, names<Au>()},
        {42, names<Au>()},
        {43, names<Au>()},
        {45, names<Se>()},
        {46, names<Se>()},
        {47, names<Php, Ta>()},
        {48, names<Php>()},
        {49, names<No>()},
        {50, names<No>()},
        {51, names<No>()},
        {52, names<No>()},
        {53, names<No>()},
        {54, names<No>()},
        {55, names<In>()},
        {56, names<De, Au, Vh>()},
        {58, names<Se>()},
        {59, names<Au>()},
        {60, names<Au>()},
        {61, names<Au>()},
        {67, names<St>()},
        {70, names<De, Vh>()},
        {71, names<De, Vh>()},
        {73, names<No>()},
        {74, names<No>()},
        {79, names<De, Php>()},
        {80, names<Vh>()},
        {81, names<Php>()},
        {84, names<Php, Au>()},
        {85, names<Au>()},
        {86, names<Php, Au>()},
        {88, names<Au>()},
        {89, names<Au>()},
        {90, names<Au>()},
        {91, names<Au>()},
        {93, names<St, Se, De, Pc, Pc, Mn, Mo, Ta, Di, Ex, Vh, Fi>()},
        {95, names<Ct>()},
        {96, names<Au>()},
        {97, names<Au>()},
        {98, names<Au>()},
        {100, names<No>()},
        {101, names<No>()},
    };
    {
        // The inner block ends the life of the handlers before the bus. Their destruction has to
        // take back each connection, which the last loop checks.
        NCAComponentHandlers handlers(&bus, nca.get(), *NCA::_config);
        // The range runs past 101, the highest id of the table. An id without an entry, such as 7
        // or 110, is expected to reach nobody, so a new connection on it fails the test until the
        // table names it.
        for (int id = 0; id <= 110; ++id) {
            std::vector<std::string> reached;
            // typeid on the dereferenced pointer gives the class of the actual object, so a
            // handler that inherits a connection from the directive handler appears under its own
            // name and not the base's.
            for (KEventHandlerBase* target : bus.targets(id))
                reached.push_back(nameOf(typeid(*target)));
            // A lookup with find works on the const map and lets a missing id stand for an empty
            // list.
            const auto it = expected.find(id);
            EXPECT_EQ(reached, it == expected.end() ? std::vector<std::string>() : it->second) << "event " << id;
        }
    }
    // A handler that stayed connected after its destruction would leave the bus with a dangling
    // pointer, which the next event of that id would follow.
    for (int id = 0; id <= 110; ++id)
        EXPECT_TRUE(bus.targets(id).isEmpty()) << "event " << id << " after the handlers went";
}

TEST_F(NCAHandlerOrderTest, ADirectiveChangeAndAJavaBridgeRestartReachTheHandlersInTheBusOrderAndNoPasswordShows)
{
    // The active version and the directive entry are static data, set before the first event is
    // raised. The entry ties the directive to the daemon name apd, which is the key of the first
    // message expected below.
    NCAExtensionsData::_activePHPVersion = QStringLiteral("8.2");
    NCADirectiveDetails details;
    details.name = QStringLiteral("kovo_deployment.backups");
    details.daemon = QStringLiteral("apd");
    NCAExtensionsData::get(QString()).directives.insert(details.name, details);
    NCAEventDispatcher bus;
    NCAComponentHandlers handlers(&bus, nca.get(), *NCA::_config);

    // The old and new values differ, so this is a real change from 1 to 2. The same event object
    // is filled again further down for the password.
    NCADirectiveModifiedEvent changed(NCAEventId::DirectiveModified, NCA::_config, conn.Get());
    changed._name = details.name;
    changed._oldValue = QStringLiteral("1");
    changed._newValue = QStringLiteral("2");
    bus.processEvent(changed);
    // The deployment daemon's restart first, then the directive message of
    // each handler that keeps the base's: page cache, plain, virtual hosts.
    const QString directive = QStringLiteral("1 kovo_deployment.backups 2");
    // The comparison covers the complete list: one row of context 2 for the daemon, then three
    // equal rows of context 1 for the directive. A handler that gained or lost the base's message
    // would change the number of equal rows.
    EXPECT_EQ(messages(), (QStringList{QStringLiteral("2 apd 2"), directive, directive, directive}));

    // A pending message for the bridge, with the same context and type as the apd row. Only the
    // key tells the two apart, so a removal that ignored the key would take the apd row as well.
    sql(QStringLiteral("insert into NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, MSG_SEVERITY, TYPE) values (%1, 2, "
                       "'jb', 0, 2)")
            .arg(NCA::_config->_nodeId));
    NCADaemonRestartEvent restarted(NCAEventId::JavaBridgeRestartEnded, NCA::_config, conn.Get());
    bus.processEvent(restarted);
    // The same four rows as before the insert: the end of the restart removed the jb row and left
    // the others alone.
    EXPECT_EQ(messages(), (QStringList{QStringLiteral("2 apd 2"), directive, directive, directive}));

    // A password of the deployment daemon: every message shows it masked.
    sql(QStringLiteral("delete from NCA_MESSAGES"));
    // The details are stored again under a second name and still belong to apd, so the password
    // takes the same path through the handlers as the plain directive did.
    details.name = QStringLiteral("kovo_deployment.repository.password");
    NCAExtensionsData::get(QString()).directives.insert(details.name, details);
    changed._name = details.name;
    // Both values contain the word "secret", so one search per row finds a leak of either the old
    // or the new one.
    changed._oldValue = QStringLiteral("old-secret");
    changed._newValue = QStringLiteral("new-secret");
    bus.processEvent(changed);
    const QList<QStringList> shown = rows(QStringLiteral("select MSG_KEY, DETAILS from NCA_MESSAGES order by MSG_ID"));
    // Fatal on a mismatch, because the next line indexes the first row. Four is again one daemon
    // message and three directive messages.
    ASSERT_EQ(shown.size(), 4);
    EXPECT_EQ(shown[0][0], QStringLiteral("apd"));
    for (const QStringList& row : shown)
        EXPECT_FALSE(row[1].contains(QLatin1String("secret"))) << row[1].toStdString();
    // The directive map is static and would carry these entries into later tests. By now
    // details.name holds the password's name, so the first entry has to be spelled out.
    NCAExtensionsData::get(QString()).directives.remove(QStringLiteral("kovo_deployment.backups"));
    NCAExtensionsData::get(QString()).directives.remove(details.name);
}
