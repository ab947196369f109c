// From a task row the GUI inserts into NCA_TASKS to the node's answer, with
// the real node agent on fresh installations: on a single server's SQLite
// file, and on a two-node cluster sharing one MariaDB schema (the MariaDB
// fixture must run, see tests/support/mariadb-fixture.sh). Two tasks:
// - the directive task (save a directive into the blueprint and apply it):
//   from the row to the new value in php.ini with no task row left (in a
//   cluster the node that takes it forwards the apply to the other: both
//   nodes' php.ini and no task row); the task writes no reply row, so this
//   is what the GUI waits on;
// - validating join information that is not valid: it answers at once with
//   a reply row, so the figure is the queue's own round trip.
// The agent polls every second and each insert falls at a random point of
// that cycle, so about half a second of each figure is the poll's wait.
//
// Reference, in the same program on the same tables: the GUI's share of the
// exchange with nothing in between (insert the task row, write a reply row
// for it, read the reply back), which is the floor any agent adds to.
#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TransportTestSupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

namespace
{
using Clock = std::chrono::steady_clock;
const int kSaveAndApplyBlueprint = 2;
const int kValidateJoinInfo = 72;
const int kWaitMs = 10000;

/// Nodes with their agents up, on SQLite or joined into one MariaDB schema.
class Road
{
public:
    explicit Road(int nodes)
    {
        if (nodes > 1) {
            if (!_shared.isValid() || !QDir().mkpath(sharedRoot())) {
                _error = "no directory for the cluster's installation path";
                return;
            }
            _server.reset(new TestMariaDb);
            if (!_server->isAvailable()) {
                _error = "the MariaDB fixture is not running";
                return;
            }
        }
        for (int i = 0; i < nodes; ++i) {
            // Cluster nodes share one installation path, as real nodes do
            // (the blueprint names ini files by path): each node's own tree
            // is mounted there in a namespace of its own.
            _nodes.emplace_back(nodes > 1 ? new MonitorNode(0, sharedRoot()) : new MonitorNode);
            MonitorNode& node = *_nodes.back();
            // The node's GUI keeps its own database, which a join copies into the cluster.
            if (!node.isValid() || !NodeAgent::installPhp(node) ||
                !TestSqlScript::runOnSqliteFile(node.path(QStringLiteral("var/db/gui.db")),
                                                TestSqlScript::supportFile(QStringLiteral("gui/gui_sqlite.sql")))) {
                _error = "the installation could not be laid out";
                return;
            }
            // DBG1: the agent's own lines say when it has joined.
            node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.log_verbosity_level", "3"}});
            _agents.emplace_back(new NodeAgent(node));
            if (!_agents.back()->start() || !_agents.back()->waitUntilUp()) {
                _error = "the node agent did not come up";
                return;
            }
        }
        if (nodes == 1)
            _gui.reset(new GuiDatabase(*_nodes.front()));
        else if (!joinAll())
            return;
        _ready = true;
    }

    bool ready() const { return _ready; }
    const char* error() const { return _error.constData(); }
    /// Where the GUI writes the tasks and reads the replies.
    const GuiDatabase& gui() const { return *_gui; }
    int nodeId(size_t index) const { return _ids.empty() ? 0 : _ids[index % _ids.size()]; }

    /// Inserts a task for the node and waits for its reply row; false on a time-out.
    bool roundTrip(int nodeId) const
    {
        const qint64 sequence = gui().insertTask(nodeId, kValidateJoinInfo, "{}");
        if (sequence < 0)
            return false;
        const QString reply =
            QStringLiteral("SELECT count(*) FROM NCA_REPLIES WHERE NCA_TASKS_SEQUENCE = %1").arg(sequence);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (Clock::now() < deadline) {
            if (gui().value(reply) == QLatin1String("1"))
                return true;
            QThread::usleep(500);
        }
        return false;
    }

    /// Sets memory_limit by the directive task and waits until every node's
    /// php.ini holds the value and the queue is empty (in a cluster: the
    /// apply forwarded to the other node done too); false on a time-out.
    bool directiveTrip(const QString& value) const
    {
        const QByteArray payload =
            QStringLiteral(R"({"phpVersions": ["8.2"], "directives": [{"name": "memory_limit", "value": "%1"}]})")
                .arg(value)
                .toUtf8();
        if (gui().insertTask(-1, kSaveAndApplyBlueprint, payload) < 0)
            return false;
        const QByteArray line = "\nmemory_limit=" + value.toUtf8() + "\n";
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (Clock::now() < deadline) {
            bool applied = true;
            for (const auto& node : _nodes)
                applied = applied && node->readFile(QStringLiteral("php/8.2/etc/php.ini")).contains(line);
            if (applied && gui().value(QStringLiteral("SELECT count(*) FROM NCA_TASKS")) == QLatin1String("0"))
                return true;
            QThread::usleep(500);
        }
        // What was missing, for whoever reads the error.
        for (const QStringList& row : gui().rows(QStringLiteral("SELECT NODE_ID, TASK_ID FROM NCA_TASKS")))
            std::fprintf(stderr, "left in NCA_TASKS: node %s task %s\n", qPrintable(row.value(0)),
                         qPrintable(row.value(1)));
        for (const auto& node : _nodes)
            if (!node->readFile(QStringLiteral("php/8.2/etc/php.ini")).contains(line))
                std::fprintf(stderr, "%s does not hold memory_limit=%s\n",
                             qPrintable(node->path(QStringLiteral("php/8.2/etc/php.ini"))), qPrintable(value));
        return false;
    }

    /// The GUI's share alone: the task row, a reply row written for it, read back.
    bool floorTrip(int nodeId) const
    {
        const qint64 sequence = gui().insertTask(nodeId, 78, "{}");
        return sequence > 0 &&
               gui().exec(QStringLiteral("INSERT INTO NCA_REPLIES (NCA_TASKS_SEQUENCE, TASK_ID, NODE_ID, REPLY_BODY) "
                                         "VALUES (%1, 78, %2, '{}')")
                              .arg(sequence)
                              .arg(nodeId)) &&
               gui().value(
                   QStringLiteral("SELECT count(*) FROM NCA_REPLIES WHERE NCA_TASKS_SEQUENCE = %1").arg(sequence)) ==
                   QLatin1String("1") &&
               gui().exec(QStringLiteral("DELETE FROM NCA_TASKS WHERE NCA_TASKS_SEQUENCE = %1").arg(sequence));
    }

private:
    bool joinAll()
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("bench-schema"));
            db.setHostName(_server->host());
            db.setPort(_server->port());
            db.setUserName(_server->user());
            db.setPassword(_server->password());
            db.setDatabaseName(_server->database());
            QString error;
            // The schema as an operator makes it from the shipped scripts, the GUI's tables included.
            const bool opened = db.open();
            if (!opened)
                error = db.lastError().text();
            const bool laidOut = opened && TestSqlScript::runClusterSchema(db, &error);
            db.close();
            if (!laidOut) {
                _error = "the cluster schema could not be laid out: " + error.toUtf8();
                return false;
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bench-schema"));
        _gui.reset(new GuiDatabase(*_server));
        for (size_t i = 0; i < _nodes.size(); ++i) {
            const QString address = QStringLiteral("127.0.0.%1").arg(21 + i);
            const QByteArray join = QJsonDocument(QJsonObject{{"database_host", _server->host()},
                                                              {"database_port", QString::number(_server->port())},
                                                              {"database_name", _server->database()},
                                                              {"user", _server->user()},
                                                              {"password", _server->password()},
                                                              {"node_ip", address},
                                                              {"node_name", address},
                                                              {"username", "admin"},
                                                              {"remoteAddr", "127.0.0.1"},
                                                              {"baseUrl", "http://127.0.0.1/join"},
                                                              {"creationTime", 1700000000}})
                                        .toJson(QJsonDocument::Compact);
            GuiDatabase(*_nodes[i]).insertTask(0, 3, join);
            const QString row = QStringLiteral("SELECT NODE_ID FROM NCA_NODES WHERE NODE_IP = '%1'").arg(address);
            if (!TransportTest::waitUntil([&] { return !_gui->value(row).isEmpty(); }, NodeAgent::LongWaitMs) ||
                !_agents[i]->waitForLog(QStringLiteral("is now part of a Cluster"))) {
                _error = "a node did not join the cluster";
                return false;
            }
            _ids.push_back(_gui->value(row).toInt());
        }
        return true;
    }

    QString sharedRoot() const { return _shared.filePath(QStringLiteral("install")); }

    std::unique_ptr<TestMariaDb> _server;
    QTemporaryDir _shared{QDir::tempPath() + QStringLiteral("/kovo-cluster-XXXXXX")};
    std::vector<std::unique_ptr<MonitorNode>> _nodes;
    std::vector<std::unique_ptr<NodeAgent>> _agents;
    std::unique_ptr<GuiDatabase> _gui;
    std::vector<int> _ids;
    bool _ready = false;
    QByteArray _error;
};

enum class Task
{
    Directive,
    ValidateJoinInfo,
};

void run(benchmark::State& state, int nodes, Task task)
{
    Road road(nodes);
    if (!road.ready()) {
        state.SkipWithError(road.error());
        return;
    }
    int values = 0;
    const auto trip = [&](int node) {
        // A new value each time, so that every task changes the files.
        return task == Task::Directive ? road.directiveTrip(QStringLiteral("%1M").arg(129 + values++))
                                       : road.roundTrip(node);
    };
    // One untimed exchange: the agents' first passes are behind them.
    if (!trip(road.nodeId(0))) {
        state.SkipWithError("the task was not done in time");
        return;
    }
    double agentSeconds = 0;
    double floorSeconds = 0;
    size_t trips = 0;
    // The GUI's inserts fall anywhere in the agents' poll cycle, not right
    // after the answer, which would lock the figure to one whole interval.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> offsetMs(0, 999);
    for (auto _ : state) {
        state.PauseTiming();
        QThread::msleep(unsigned(offsetMs(random)));
        state.ResumeTiming();
        const int node = road.nodeId(trips++);
        const Clock::time_point start = Clock::now();
        if (!trip(node)) {
            state.SkipWithError("the task was not done in time");
            return;
        }
        const Clock::time_point middle = Clock::now();
        state.PauseTiming();
        road.floorTrip(node);
        floorSeconds += std::chrono::duration<double>(Clock::now() - middle).count();
        state.ResumeTiming();
        agentSeconds += std::chrono::duration<double>(middle - start).count();
    }
    state.counters["agent_ms"] = agentSeconds * 1000 / double(trips);
    state.counters["gui_floor_ms"] = floorSeconds * 1000 / double(trips);
    state.counters["agent_vs_floor"] = floorSeconds > 0 ? agentSeconds / floorSeconds : 0;
}

void BM_DirectiveTaskRowToPhpIniSqliteSingleServer(benchmark::State& state)
{
    run(state, 1, Task::Directive);
}

void BM_DirectiveTaskRowToBothNodesPhpIniMariaDbTwoNodeCluster(benchmark::State& state)
{
    run(state, 2, Task::Directive);
}

void BM_TaskRowToReplyRowSqliteSingleServer(benchmark::State& state)
{
    run(state, 1, Task::ValidateJoinInfo);
}

void BM_TaskRowToReplyRowMariaDbTwoNodeCluster(benchmark::State& state)
{
    run(state, 2, Task::ValidateJoinInfo);
}
} // namespace

BENCHMARK(BM_DirectiveTaskRowToPhpIniSqliteSingleServer)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_DirectiveTaskRowToBothNodesPhpIniMariaDbTwoNodeCluster)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();
BENCHMARK(BM_TaskRowToReplyRowSqliteSingleServer)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_TaskRowToReplyRowMariaDbTwoNodeCluster)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    const bool allRan = benchRunSpecifiedAllRan();
    benchmark::Shutdown();
    return allRan ? 0 : 1;
}
