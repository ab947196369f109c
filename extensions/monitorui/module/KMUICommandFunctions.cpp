// The PHP functions that are plain commands to the event daemon, the GUI's
// own events and the GUI host name of the daemon's ini file.

#include "KMUIFunctions.h"

#include "KException.h"
#include "KMUIEventReporter.h"
#include "KMUIReloadConfigFile.h"
#include "KMonitorUIExtMgr.h"
#include "KPhpIniParser.h"
#include "MonitorLog.h"
#include "MonitorUIGlobals.h"
#include "kovo_config.h"

#include <cstring>

bool kmEnterFunction()
{
    if (!_isEnabled) {
        KLOG(MON_LOG, KDebug::KWARNING) << "Monitor UI is disabled.";
        return false;
    }
    gUIConfigReloader.reloadIfModified();
    return true;
}

KIF_FUNCTION(kovo_monitor_is_node_running)
{
    KM_ENTER_OR_RETURN_FALSE();
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    try {
        RETURN_BOOL(KMonitorUIExtMgr::getInstance()->heartbeat());
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << "Exception caught:" << e.what();
        RETURN_FALSE;
    }
}

KIF_FUNCTION(kovo_monitor_reload_configuration)
{
    KM_ENTER_OR_RETURN_FALSE();
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    try {
        RETURN_BOOL(KMonitorUIExtMgr::getInstance()->reloadConfiguration());
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << "Exception caught:" << e.what();
        RETURN_FALSE;
    }
}

KIF_FUNCTION(kovo_monitor_delete_all_events)
{
    KM_ENTER_OR_RETURN_FALSE();
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    try {
        // The daemon empties the tables; a command it never took deleted nothing.
        if (KMonitorUIExtMgr::getInstance()->deleteAllEvents())
            RETURN_TRUE;
        KLOG(MON_LOG, KDebug::KERROR) << "kovo_monitor_delete_all_events: the event daemon did not take the command";
        kovo_error(E_WARNING, "kovo_monitor_delete_all_events: the event daemon did not take the command");
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << "Exception caught:" << e.what();
    }
    RETURN_FALSE;
}

KIF_FUNCTION(kovo_monitor_ui_report_event)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_ui_report_event";
    KM_ENTER_OR_RETURN_FALSE();
    kovo_long eventType = 0;
    char* extraData = nullptr;
    size_t extraDataLength = 0;
    char* nodeId = nullptr;
    size_t nodeIdLength = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ls|s", &eventType, &extraData, &extraDataLength, &nodeId,
                              &nodeIdLength) == KOVO_FAILURE) {
        const char* text = "Wrong parameters passed to kovo_monitor_ui_report_event() function";
        kovo_error(E_WARNING, "%s", text);
        KLOG(MON_LOG, KDebug::KERROR) << text;
        RETURN_FALSE;
    }
    KMUIEventReporter* reporter = KMUIEventReporter::instance();
    if (!reporter->isOk()) {
        KLOG(MON_LOG, KDebug::KWARNING) << "Error reporting UI event:" << reporter->error();
        RETURN_FALSE;
    }
    // The extra data ends at its first NUL byte; the node id is taken whole.
    const QByteArray extra(extraData, static_cast<int>(strnlen(extraData, extraDataLength)));
    const QByteArray node = nodeId ? QByteArray(nodeId, static_cast<int>(nodeIdLength)) : QByteArray();
    if (reporter->report(static_cast<qint32>(eventType), extra, node))
        RETURN_TRUE;
    KLOG(MON_LOG, KDebug::KERROR) << "Error reporting UI event:" << reporter->error();
    kovo_error(E_WARNING, "Error reporting UI event: %s", reporter->error().toLocal8Bit().constData());
    RETURN_FALSE;
}

KIF_FUNCTION(kovo_monitor_ui_get_gui_host_url)
{
    KM_ENTER_OR_RETURN_FALSE();
    KLOG(MON_LOG, KDebug::KDBG3) << "kovo_monitor_ui_get_gui_host_url";
    // Read once per process: later changes of the file are not seen.
    static bool s_read = false;
    static QByteArray s_hostName;
    if (!s_read) {
        s_read = true;
        const char* confDir = kovo_get_conf_dir();
        const QString path = QString::fromLocal8Bit(confDir ? confDir : "") + QStringLiteral("/eventd.ini");
        try {
            KPhpIniParser parser(QStringList{QStringLiteral("kovo_monitor")});
            parser.addFile(path);
            const QStringList values = parser.values(QStringLiteral("kovo_monitor.gui_host_name"));
            if (!values.isEmpty())
                s_hostName = values.last().toLocal8Bit();
        } catch (const KException& e) {
            KLOG(MON_LOG, KDebug::KWARNING) << "Failed to read the GUI host name:" << e.what();
        }
    }
    RETURN_STRINGL(s_hostName.constData(), static_cast<size_t>(s_hostName.size()));
}
