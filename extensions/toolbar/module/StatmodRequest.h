#ifndef STATMODREQUEST_H
#define STATMODREQUEST_H

#include "kovo_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

class KovoServerInfo;

/// The module's request start and end: the per-URL statistics, the toolbar
/// decision (collect, inject, both or neither), the page id, templates and
/// output capture, and at the end what is still owed to the response and the
/// store.
class StatmodRequest
{
public:
    /// The module's request-start callback's work; always succeeds.
    static int activate();
    /// The module's request-end callback's work; always succeeds.
    static int deactivate();

    /// The toolbar's request start and end.
    /// The toolbar's request start; `internalRequest` (an internal port) and
    /// `debugSession` as the request's start found them.
    static void reqbarRinit(bool oxlenRequiredByApm, bool internalRequest, bool debugSession);
    static void reqbarRshutdown();

    /// An entry of $_SERVER as local 8-bit text; empty when missing.
    static QByteArray readServerVariable(kovo_hash_table* server, const QByteArray& name);
    static QByteArray getScriptName();
    static bool kovo_is_builtin_http_server();
    /// One request header on the built-in web server; null when the headers
    /// cannot be had, empty when the header is missing.
    static QString kovo_get_builtin_http_server_request_header(const char* name);
    static QString getKovoServerUiUrl(const KovoServerInfo& info);
    /// "counter@pid@load time@node id".
    static QString makePageId(quint64 counter);
};

#endif // STATMODREQUEST_H
