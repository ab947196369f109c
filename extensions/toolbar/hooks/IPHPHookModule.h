#ifndef IPHPHOOKMODULE_H
#define IPHPHOOKMODULE_H

#include "KDebug.h"
#include "kovo_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

class PHPCallback;

/// The owner of inspection traces: its log stream, its namespace, the traces
/// it handed to the hook layer and its metadata value. It receives the storage
/// value of every finished call of its traces.
class IPHPHookModule
{
public:
    IPHPHookModule(KDebug::StreamId log, const QByteArray& ns);
    virtual ~IPHPHookModule();
    IPHPHookModule(const IPHPHookModule&) = delete;
    IPHPHookModule& operator=(const IPHPHookModule&) = delete;

    /// Called once for every finished call of one of this owner's traces.
    virtual void addStorageLines(kval* storage) = 0;

    /// Keeps a copy of the value (a reference added); the previous one is released.
    void setMetadata(kval* value);
    /// The metadata slot; never null, undefined when nothing was set.
    kval* getMetadata() { return &_metadata; }
    const QByteArray& getNamespace() const { return _namespace; }

protected:
    void releaseMetadata();

    KDebug::StreamId _log;
    QByteArray _namespace;
    /// The traces handed to the hook layer; the derived owner deletes them.
    QList<PHPCallback*> _callbacks;
    kval _metadata;
};

#endif // IPHPHOOKMODULE_H
