#ifndef KMTRACINGDBHANDLER_H
#define KMTRACINGDBHANDLER_H

#include <QtCore/QByteArray>

class KMTracingData;

/// Indexes one trace dump in the tracing database: a trace_files row, in a
/// transaction of its own on a pooled connection.
class KMTracingDbHandler
{
public:
    KMTracingDbHandler();
    virtual ~KMTracingDbHandler();

    /// True when the row was inserted and committed; a failure is logged and
    /// leaves no row. `nodeId` is the decimal node id (0 when not a number).
    bool writeTracingData(const KMTracingData& tracingData, const QByteArray& nodeId, qint32 unused);
};

#endif // KMTRACINGDBHANDLER_H
