#ifndef STATMODSTATE_H
#define STATMODSTATE_H

#include "kovo_sapi.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <time.h>

class KApmReporter;
class KovoServerInfo;
class QTextCodec;

/// The module's process state that start-up fills and the request road reads.
extern bool isModuleActive;
/// A SAPI that is neither a supported web SAPI nor FastCGI (set at start-up).
extern bool s_isCommandLineRequest;
/// The SAPI operations as start-up found them; writing through them bypasses
/// the module's own capture.
extern sapi_module_struct old_sapi;
/// Seconds since the epoch at which the module was loaded into the process.
extern time_t processUptime;

/// The per-URL statistics reporter of the process.
KApmReporter& statmodApmReporter();
/// The installation information module start-up filled.
const KovoServerInfo& statmodServerInfo();
void setStatmodServerInfo(const KovoServerInfo& info);

/// What one request's start leaves for its output path and its end.
struct statmod_request_t {
    bool isHtmlOutput = true;
    /// Content-Length the application set (0: none). Never our own enlarged value.
    int requestContentLength = 0;
    bool reqbarInited = false;
    QByteArray requestCharset = "ISO 8859-1";
    QTextCodec* requestTextCodec = nullptr;
    bool apmDisabledByApi = false;
    int currentAppId = -1;
    QString reqbarPageId;
    /// The header and footer HTML, placeholders filled, as UTF-8 (the bar on only).
    QByteArray reqbarHeader;
    QByteArray reqbarFooter;
    int reqbar_ob_level = 0;
    /// A Content-Length that counts the templates went out: the footer is owed.
    bool contentLengthPromised = false;
    /// The Content-Length header being set is the module's own.
    bool settingOwnContentLength = false;
    bool inOutputHandler = false;
};
extern statmod_request_t statmod_request;

/// True while the module's error callback runs.
extern bool inErrorCallback;

/// The SAPI's write saved when the command-line write hook went in (once per process).
extern size_t (*orig_ub_write)(const char* str, size_t length);

#endif // STATMODSTATE_H
