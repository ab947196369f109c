#ifndef OXLENMODULEIMPL_H
#define OXLENMODULEIMPL_H

#include "IPHPHookModule.h"
#include "KEventHandler.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

/// One inspection extension of the current request: its traces (waiting
/// until it is enabled, then handed to the hook layer), its enable-after
/// function, its toolbar actions, and the writing of its storage rows,
/// metadata and errors into the toolbar store.
class OxlenModuleImpl : public KEventHandler, public IPHPHookModule
{
public:
    enum eHookType { kHookTypeFunction = 0, kHookTypeFile = 1 };
    struct PendingHook {
        eHookType type;
        PHPCallback* callback;
        QByteArray fileName;
    };

    OxlenModuleImpl(KDebug::StreamId log, const QByteArray& ns);
    ~OxlenModuleImpl() override;

    /// Both take the callback over; it is applied at once when enabled.
    void traceFunction(PHPCallback* callback);
    void traceFile(const QByteArray& fileName, PHPCallback* callback);
    void untraceFunction(const QByteArray& name);
    bool hasTraceFunction(const QByteArray& name) const;

    void setEnabled(bool enabled);
    bool isEnabled() const { return _enabled; }
    void setEnabledAfter(const QByteArray& functionName);
    const QByteArray& enableAfterFunction() const { return _enableAfterFunction; }

    void addStorageLines(kval* storage) override;
    /// Writes a storage array of tables of rows under `ns`; with an extension,
    /// only while it is enabled.
    static void addStorageLines(const QByteArray& ns, kval* storage, KDebug::StreamId log, OxlenModuleImpl* extension);
    /// An error entry of the toolbar, while the toolbar takes more entries.
    static void reportError(const QString& message, KDebug::StreamId log, const QString& prefix);

    /// Request end: the metadata when enabled, then cleanup.
    void rshutdown();
    /// Drops traces, metadata, enable-after function and actions; harmless twice.
    void cleanup();

    // Toolbar actions.
    void setActionTriggerFunction(const QByteArray& functionName);
    void setActionCallback(const QByteArray& triggerName, kval* callable);
    void executeAction(const QByteArray& key);

    /// The lower-cased "class::name" key of a name (split at the first "::").
    static QByteArray watchKey(const QByteArray& name);

private:
    void addPendingTrace(PHPCallback* callback, eHookType type, const QByteArray& fileName);
    void applyPendingTraces();

    bool _enabled = false;
    QList<PendingHook*> _pendingTraces;
    QByteArray _enableAfterFunction;
    QHash<QByteArray, QList<kval*>> _actions;
};

#endif // OXLENMODULEIMPL_H
