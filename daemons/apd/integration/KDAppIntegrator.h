#ifndef KDAPPINTEGRATOR_H
#define KDAPPINTEGRATOR_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#include <functional>

class KDeplTask;
class NCAAuditProgress;
class NCAVhost;

/// Records applications found under a document root as integration
/// candidates (a full set of deployment rows whose status on this node is
/// INTEGRATION_CANDIDATE) and carries out the DEFINE_APPLICATION task that
/// takes one under management. Holds no state but the node and the hooks, so
/// each thread may use its own.
class KDAppIntegrator
{
public:
    /// What a task reports to the node agent; both may be left empty (the
    /// command-line mode reports nothing).
    struct Reporting
    {
        std::function<void(const NCAAuditProgress&)> audit;
        /// Message-centre notification of a failed operation: type and text.
        std::function<void(int type, const QString& text)> notify;
    };

    /// The message-centre type of a failed DEFINE_APPLICATION.
    static constexpr int DefineApplicationFailed = 15;

    explicit KDAppIntegrator(int nodeId, KDebug::StreamId log);

    /// Records one candidate; does nothing when the base URL has a status row
    /// on this node already. A database failure throws KException; the
    /// caller owns the transaction.
    void createCandidateApp(KDbConnectionPtr connection, const QString& baseUrl, const QString& name,
                            const QString& version, const QString& path, QSharedPointer<NCAVhost> vhost) const;

    /// DEFINE_APPLICATION: the row that waits to take over from the base
    /// URL's current row becomes ACTIVE and the current row goes. A failure is
    /// logged, audited and notified; the task still ends normally, and rows of
    /// other applications are never touched.
    void integrateApp(const KDeplTask& task, KDbConnectionPtr connection, const Reporting& reporting) const;

private:
    int _nodeId;
    KDebug::StreamId _log;
};

#endif // KDAPPINTEGRATOR_H
