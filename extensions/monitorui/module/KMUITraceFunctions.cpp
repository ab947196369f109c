// The PHP functions around the trace dump paths that event groups carry. The
// module never deletes a dump file: it clears and maps the references only.

#include "KMUIFunctions.h"

#include "KException.h"
#include "MonitorLog.h"
#include "MonitorUIGlobals.h"

// Gives true only when the handler confirms the clearing. A refusal and an exception both raise a
// PHP warning and end in the common false below; the exception is also logged with its reason.
KIF_FUNCTION(kovo_monitor_delete_tracing_data)
{
    kval* pathsArg = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a", &pathsArg) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_delete_tracing_data");
        RETURN_FALSE;
    }
    // Converted before the try block, as the handler works on Qt strings and not on PHP values.
    const QList<QString> paths = kvalArrayToStringList(pathsArg);
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_delete_tracing_data";
    try {
        // A rolled-back clearing left every reference: no success to report.
        if (kmUiDbHandler()->deleteTracingData(paths))
            RETURN_TRUE;
        kovo_error(E_WARNING, "kovo_monitor_delete_tracing_data: the dump references were not cleared");
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KWARNING) << "kovo_monitor_delete_tracing_data:" << e.what();
        kovo_error(E_WARNING, "kovo_monitor_delete_tracing_data: %s", e.what());
    }
    RETURN_FALSE;
}

// Returns an array from trace path to cluster issue id, built from the map the query gives back.
// An empty map gives an empty array, not false.
KIF_FUNCTION(kovo_monitor_get_cluster_issue_ids_by_trace_files)
{
    KM_ENTER_OR_RETURN_FALSE();
    KLOG(MON_LOG, KDebug::KDBG3) << "kovo_monitor_get_cluster_issue_ids_by_trace_files";
    kval* pathsArg = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "z", &pathsArg) == KOVO_FAILURE
        || !KV_IS_ARRAY(kovo_val_deref(pathsArg))) {
        kmWrongParameters("kovo_monitor_get_cluster_issue_ids_by_trace_files");
        RETURN_FALSE;
    }
    try {
        const QMap<QString, qint32> ids = kmUiDbHandler()->getClusterIssueIdsByTraceFiles(kvalArrayToStringList(pathsArg));
        // Created only after the query has succeeded, so the handler below can return false
        // without releasing an array first.
        kovo_array_init(return_value);
        // QMap walks the paths in ascending order.
        for (auto it = ids.constBegin(); it != ids.constEnd(); ++it) {
            const QByteArray path = it.key().toUtf8();
            // The path becomes an array key here, so its length is passed along with the bytes and
            // not measured from a terminator.
            const QByteArray key = kmBytesOf(path.constData(), static_cast<size_t>(path.size()));
            kovo_add_assoc_long_ex(return_value, key.constData(), static_cast<size_t>(key.size()), it.value());
        }
    } catch (const KException& e) {
        kmReportError(QString::fromLocal8Bit(e.what()), false);
        RETURN_FALSE;
    }
}

KIF_FUNCTION(kovo_monitor_delete_old_traces)
{
    if (KOVO_NUM_ARGS() != 0) {
        kmWrongParameters("kovo_monitor_delete_old_traces");
        RETURN_FALSE;
    }
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_delete_tracing_data";
    RETURN_TRUE;
}
