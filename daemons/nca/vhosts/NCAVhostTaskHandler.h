#ifndef NCAVHOSTTASKHANDLER_H
#define NCAVHOSTTASKHANDLER_H

#include "KDbConnectionPtr.h"
#include "NCAVhost.h"

#include <QtCore/QSharedPointer>
#include <QtCore/QString>

class KDbConnection;
class NCA;
class NCATask;

/// The virtual-host tasks the GUI and the deployment daemon queue: validate a
/// host or its SSL files (48, 54), add (43), edit (45), delete (44), redeploy
/// (49), move and restore a document root (53, 55), take a user's host under
/// management and release it (50, 52).
class NCAVhostTaskHandler
{
public:
    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    // --- Validation ---
    /// Whether the web server's own configuration test can run: false with
    /// RC_FILE_NOT_FOUND or RC_FILE_OPEN_ERROR (and the file) when the main
    /// configuration or a file it names cannot be read. Never throws.
    static bool canRunConfigTest(const NCATask& task, QString& reason, int& rc, QString& file);
    /// The built-in test of one host file: it must parse and hold a host.
    /// Never throws.
    static void runInternalTest(const NCATask& task, const QString& file, int& rc, QString& message);
    /// Option bits of NCAVhost::createFiles for this node.
    static unsigned createVhostFilesFlags(const NCATask& task, bool temporary);
    /// Writes a temporary copy of the requested host and judges it. With a
    /// stored host, the request's missing port, name and certificate paths
    /// are taken from it first.
    static void doValidateVhost(NCATask& task, KDbConnectionPtr connection, int& rc, QString& message,
                                NCAVhost::CreateData& data, QSharedPointer<NCAVhost> stored, bool checkPort);
    /// Task 48; the result code it replied.
    static int validateVhost(NCATask& task, KDbConnectionPtr connection);
    /// Task 54.
    static void doValidSSLFiles(NCATask& task, KDbConnectionPtr connection);

    // --- Changes ---
    static void doAddNewVHost(NCATask& task, KDbConnectionPtr connection, bool originating);
    static int doDeleteVHost(NCATask& task, KDbConnectionPtr connection);
    static void doRedeployVhost(NCATask& task, KDbConnectionPtr connection);
    /// Task 53 (Apache only).
    static void doModifyVhostDocroot(NCATask& task, KDbConnectionPtr connection);
    /// The document-root change of tasks 53 and 55.
    static void doModifyVhostDocroot(NCATask& task, KDbConnectionPtr connection, int vhostId, const QString& docroot,
                                     const QString& realDocroot);
    static void doRestoreVhostDocroot(NCATask& task, KDbConnectionPtr connection);
    static void doEnableVhostForDeployment(NCATask& task, KDbConnectionPtr connection);
    static void doDisableVhostForDeployment(NCATask& task, KDbConnectionPtr connection);
    static void doEditVhost(NCATask& task, KDbConnectionPtr connection);
};

#endif // NCAVHOSTTASKHANDLER_H
