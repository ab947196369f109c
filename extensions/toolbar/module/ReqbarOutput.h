#ifndef REQBAROUTPUT_H
#define REQBAROUTPUT_H

#include "kovo_sapi.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

/// The module's places in the response path: the SAPI header handler, the
/// send-headers wrapper, the output handler "Oxlen OB" that puts the
/// toolbar's templates into HTML pages, and the command-line write hook.
/// The page is handled as bytes: the tags are found at byte level and the
/// templates go in encoded in the page's charset.

/// Held back longer than this, a page gets no toolbar and is sent as it is.
constexpr int ReqbarMaxHeldBackBytes = 2 * 1024 * 1024;

int reqbar_header_handler(sapi_header_struct* header, sapi_header_op_enum op, sapi_headers_struct* headers);
int reqbar_send_headers(sapi_headers_struct* headers);
void reqbarOutputHandler(char* output, size_t length, char** handled, size_t* handledLength, int mode);
size_t oxlen_cli_write(const char* str, size_t length);

/// Puts the footer into `page` (see ReqbarHtmlScanner::footerPoint).
bool tryInsertReqbarFooter(QByteArray& page, bool mayFollowBodyStart);
/// A template (UTF-8) as the page's bytes: encoded with the response's codec.
QByteArray reqbarTemplateBytes(const QByteArray& utf8);
/// Sets "Content-Length" to the application's length plus the templates,
/// as the module's own header (the header handler does not take it for the
/// application's). Nothing once headers are sent.
void reqbarSetContentLength(qint64 length);
/// A "Set-Cookie:" header line: its cookie's name, value and whether its
/// "expires=" attribute lies before `now`. False for a line without a
/// cookie ("=" after the name).
bool reqbarParseSetCookie(const QString& line, const QDateTime& now, QString& name, QString& value, bool& expired);
/// Makes the codec named `name` the response's; false when there is none.
bool reqbarSetCodec(const QByteArray& name);

#endif // REQBAROUTPUT_H
