#ifndef OXLENEXTENSIONMANAGER_H
#define OXLENEXTENSIONMANAGER_H

#include "KDebug.h"
#include "KEventHandler.h"
#include "kovo_types.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <set>

class OxlenModuleImpl;
struct PHPFunction;

/// The process-wide owner of the current request's inspection extensions:
/// their creation and per-request life, enable-after functions, action
/// triggers, and the loading of the extensions' index files.
class OxlenExtensionManager : public KEventHandler
{
public:
    static OxlenExtensionManager* get();
    static void free();

    /// A new extension, owned by the manager until the next request start.
    OxlenModuleImpl* newExtension(KDebug::StreamId log, const QByteArray& ns);
    /// The namespaces of the extensions, in creation order.
    QStringList getLoadedModules() const;

    void requestInit();
    void requestShutdown();

    void setEnabledAfter(OxlenModuleImpl* extension);
    void onInitModuleCalled(PHPFunction* function);
    void setActionTriggerFunction(OxlenModuleImpl* extension, const QByteArray& name);
    void onActionTriggerCalled(PHPFunction* function);

    /// Compiles and runs the index files of the extensions under `dir`;
    /// `debugSession` is the request's answer of kovo_during_debug_session.
    void scanAndExecuteExtensionsIndexFiles(KDebug::StreamId log, const QString& dir, bool debugSession);
    /// Storage rows written under a namespace without any extension object.
    void addStorageLines(const QByteArray& ns, kval* storage, KDebug::StreamId log);

private:
    OxlenExtensionManager() = default;
    ~OxlenExtensionManager() override;

    QList<OxlenModuleImpl*> _extensions;
    QMap<QByteArray, QList<OxlenModuleImpl*>> _enabledAfterFuncs;
    QMap<QByteArray, std::set<OxlenModuleImpl*>> _actionTriggerFuncs;
    static OxlenExtensionManager* s_instance;
};

#endif // OXLENEXTENSIONMANAGER_H
