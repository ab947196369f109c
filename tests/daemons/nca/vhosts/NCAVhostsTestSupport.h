#ifndef NCAVHOSTSTESTSUPPORT_H
#define NCAVHOSTSTESTSUPPORT_H

// What the detection and cluster-handler tests share: a node configuration
// whose nginx main file includes the installation's sites.d and a folder of
// "user" hosts, stored hosts, and a recorder of virtual-host events.
#include "KEventHandler.h"
#include "NCAClusterDbFixture.h"
#include "NCALog.h"
#include "NCAVHostEvent.h"
#include "NCAVhost.h"
#include "NCAVhostsNode.h"
#include "TestFiles.h"
#include "TestLogCapture.h"

#include <QtCore/QDir>
#include <QtCore/QPair>

/// Records (event id, unique name, text) of the virtual-host events of a bus.
class VhostEventRecorder : public KEventHandler
{
public:
    explicit VhostEventRecorder(KEventDispatcher* bus) : KEventHandler(bus)
    {
        for (int id : {79, 80, 82, 83, 92})
            connectEvent(id, this, &VhostEventRecorder::onEvent);
    }
    ~VhostEventRecorder() override
    {
        for (int id : {79, 80, 82, 83, 92})
            disconnectEvent(id, this, &VhostEventRecorder::onEvent);
    }
    void onEvent(NCAVHostEvent& event)
    {
        events << QStringLiteral("%1 %2").arg(event._eventId).arg(event._vhost->getUniqueName());
        texts << event._text;
        differences << event._vhost->differenceText;
    }
    QStringList events;
    QStringList texts;
    QStringList differences;
};

class NCAVhostsFixture : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        if (HasFatalFailure())
            return;
        previousLog = NCA_LOG;
        NCA_LOG = capture.id();
        config.reset(new NCAConfig(*NCA::_config));
        config->_nodeId = 1;
        config->_webServerType = QStringLiteral("nginx");
        config->_serverInfo = KovoServerInfo(install.root(), QStringLiteral("nginx"));
        config->_installDir = install.root();
        config->_confDir = install.path(QStringLiteral("etc"));
        config->_dataDir = install.path(QStringLiteral("var"));
        config->_appsDir = install.path(QStringLiteral("var/apps"));
        config->_webServerConfigFile = install.path(QStringLiteral("etc/webserver/nginx.conf"));
        install.writeFile(QStringLiteral("etc/webserver/nginx.conf"),
                          "events {}\nhttp {\n    include " + sited().toUtf8() + "/*.conf;\n    include " +
                              install.path(QStringLiteral("etc/webserver/user")).toUtf8() + "/*.conf;\n}\n");
        QDir().mkpath(sited());
        QDir().mkpath(install.path(QStringLiteral("etc/webserver/user")));
    }

    void TearDown() override
    {
        NCA_LOG = previousLog;
        NCAClusterDbFixture::TearDown();
    }

    /// What the node agent logged during the test.
    QString logged() const { return capture.text(); }

    QString sited() const { return install.path(QStringLiteral("etc/sites.d")); }

    static QByteArray serverBlock(const QString& name, int port, const QString& root)
    {
        return QStringLiteral("server {\n    listen *:%1;\n    server_name %2;\n    root %3;\n}\n")
            .arg(port)
            .arg(name, root)
            .toUtf8();
    }

    /// A product-created host's file in sites.d; returns its path.
    QString writeProductHost(const QString& name, int port, const QByteArray& text)
    {
        const QString path = QStringLiteral("%1/vhost_http_%2_%3.conf").arg(sited(), name).arg(port);
        TestFiles::write(path, text);
        return path;
    }

    /// Stores a host (with one binding on `port`) and, for each node, a status row.
    QSharedPointer<NCAVhost> store(const QString& name, int port, int owner, const QString& configFile,
                                   const QString& text, const QList<int>& nodes, int status = 0)
    {
        QSharedPointer<NCAVhost> vhost(new NCAVhost(NCA_LOG, NCAVhost::VHOST_TYPE_CONFIG_FILE));
        vhost->NAME = name;
        vhost->OWNER = owner;
        vhost->CONFIG_FILE = configFile;
        vhost->TEXT = text;
        NCAVhost::Binding binding;
        binding.HOSTNAME = name;
        binding.PORT = port;
        binding.ADDRESS = QStringLiteral("*");
        vhost->bindings << binding;
        vhost->insertNew(conn);
        for (int node : nodes) {
            NCAVhostsNode row(NCA_LOG);
            row.vhostId = vhost->ID;
            row.nodeId = node;
            row.status = NCAVhostsNode::Status(status);
            row.insert(conn);
        }
        return vhost;
    }

    /// "NAME:node:status" of every status row, ordered.
    QStringList nodeRows()
    {
        QStringList result;
        for (const QStringList& row :
             rows(QStringLiteral("select NCA_VHOSTS.NAME, NODE_ID, STATUS from NCA_VHOSTS_NODES left join NCA_VHOSTS "
                                 "on NCA_VHOSTS.ID = VHOST_ID order by NCA_VHOSTS.NAME, NODE_ID")))
            result << row.join(QLatin1Char(':'));
        return result;
    }
    QStringList hostNames()
    {
        QStringList result;
        for (const QStringList& row : rows(QStringLiteral("select NAME, OWNER from NCA_VHOSTS order by NAME")))
            result << row.join(QLatin1Char(':'));
        return result;
    }

    std::unique_ptr<NCAConfig> config;
    TestLogCapture capture;
    KDebug::StreamId previousLog = KDebug::STDERR;
};

#endif // NCAVHOSTSTESTSUPPORT_H
