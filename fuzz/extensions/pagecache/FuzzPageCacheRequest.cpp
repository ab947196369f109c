// What a client sends to a page the page cache keeps, as the extension reads
// it in the request host: the Host header, port and HTTPS flag (the request
// URL), Accept-Encoding, the conditional headers against the stored page's
// Last-Modified line, the query, cookies, headers and the stored session the
// rules' conditions and split-by keys evaluate, and the header conditions
// of page_cache_purge. Each input is three requests: one that stores the
// page, one that may be served from it, one that purges and empties the
// store. Fields (see FuzzFields): host, port, HTTPS, URI, Accept-Encoding,
// If-Modified-Since, If-Unmodified-Since, Cookie, the session's "user" value
// (serialized), the response header lines, the body, the purge argument
// (serialized), further request header lines.
#include "FuzzFields.h"
#include "FuzzInstallation.h"
#include "FuzzPhpValue.h"
#include "KovoHost.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace
{
enum Field
{
    Host,
    Port,
    Https,
    Uri,
    AcceptEncoding,
    IfModifiedSince,
    IfUnmodifiedSince,
    Cookie,
    SessionValue,
    ResponseHeaders,
    Body,
    PurgeArgument,
    RequestHeaders,
    FieldCount
};

// Every evaluator (GET, POST, COOKIE, SERVER, SESSION) in conditions and
// split-by keys, whole globals and nested elements; a rule that waits for the
// session; a plain rule every request of its URL passes; response rules.
const char* const Rules =
    "<?xml version=\"1.0\"?><cache_settings><dont_cache><url path=\"nocache\"/></dont_cache><cache>"
    "<url schema=\"https?\" host=\"&lt;default-server&gt;\" path=\"p/.*\" match_type=\"regex_match\" id=\"1\""
    " lifetime=\"600\" compress=\"1\"><name>pre</name><conditions_OR_block>"
    "<conditions_AND_block><condition global=\"_GET[a]\" type=\"regex_match\" value=\"^[a-z]*$\"/>"
    "<condition global=\"_SERVER[HTTP_ACCEPT_LANGUAGE]\" type=\"not_exists\"/></conditions_AND_block>"
    "<conditions_AND_block><condition global=\"_COOKIE[c]\" type=\"exists\"/>"
    "<condition global=\"_GET[b][c]\" type=\"not_equals\" value=\"x\"/></conditions_AND_block>"
    "<conditions_AND_block><condition global=\"_GET\" type=\"regex_not_match_i\" value=\"nope\"/>"
    "<condition global=\"_POST[p]\" type=\"not_exists\"/></conditions_AND_block>"
    "</conditions_OR_block><split_by><split_condition global=\"_GET\" value=\"\"/>"
    "<split_condition global=\"_COOKIE[c]\" value=\"\"/><split_condition global=\"_SERVER[HTTP_USER_AGENT]\" value=\"\"/>"
    "<split_condition global=\"_POST\" value=\"\"/></split_by></url>"
    "<url schema=\"https?\" host=\"&lt;default-server&gt;\" path=\"s/.*\" match_type=\"regex_match_i\" id=\"2\""
    " lifetime=\"600\"><name>sess</name><conditions_OR_block><conditions_AND_block>"
    "<condition global=\"_SESSION[user]\" type=\"exists\"/>"
    "<condition global=\"_SESSION[user][id]\" type=\"regex_not_match\" value=\"admin\"/>"
    "</conditions_AND_block><conditions_AND_block><condition global=\"_SESSION\" type=\"equals\" value=\"a:0:{}\"/>"
    "</conditions_AND_block></conditions_OR_block><split_by>"
    "<split_condition global=\"_SESSION[user]\" value=\"\"/><split_condition global=\"_COOKIE\" value=\"\"/>"
    "</split_by></url>"
    "<url schema=\"http\" host=\"&lt;default-server&gt;\" path=\"plain\" match_type=\"exact\" id=\"3\"><name>plain</name>"
    "<split_by><split_condition global=\"_SERVER[REQUEST_URI]\" value=\"\"/></split_by></url>"
    "<url schema=\"https\" host=\"shop:8443\" path=\"plain\" match_type=\"exact\" id=\"4\"><name>port</name></url>"
    "<response_rule app_id=\"-1\" response_codes=\"2xx,30x,404\"><response_headers>"
    "<header name=\"Cache-Control\" match_type=\"regex_match\" value=\".*private.*\"/>"
    "<header name=\"X-No-Cache\" match_type=\"exists\" value=\"\"/></response_headers></response_rule>"
    "</cache></cache_settings>";

FuzzInstallation* install = nullptr;
KovoHost* host = nullptr;

QString text(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

void addHeader(QJsonArray& headers, const char* name, const QByteArray& value)
{
    if (!value.isEmpty())
        headers.append(QJsonArray{QString::fromLatin1(name), text(value)});
}

QJsonObject request(const QList<QByteArray>& f, bool conditional, const QJsonArray& script)
{
    QJsonArray headers;
    addHeader(headers, "Host", f[Host]);
    addHeader(headers, "Accept-Encoding", f[AcceptEncoding]);
    // The session's own cookie first, so that every input reads one session file.
    headers.append(QJsonArray{QStringLiteral("Cookie"), QStringLiteral("PHPSESSID=fuzz; ") + text(f[Cookie])});
    if (conditional) {
        addHeader(headers, "If-Modified-Since", f[IfModifiedSince]);
        addHeader(headers, "If-Unmodified-Since", f[IfUnmodifiedSince]);
    }
    for (const QByteArray& line : f[RequestHeaders].split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            headers.append(QJsonArray{text(line.left(colon)), text(line.mid(colon + 1).trimmed())});
    }
    QJsonObject server;
    server.insert(QStringLiteral("SERVER_PORT"), f[Port].isEmpty() ? QJsonValue() : QJsonValue(text(f[Port])));
    server.insert(QStringLiteral("HTTPS"), f[Https].isEmpty() ? QJsonValue() : QJsonValue(text(f[Https])));
    QString uri = text(f[Uri]);
    if (!uri.startsWith(QLatin1Char('/')))
        uri.prepend(QLatin1Char('/'));
    return QJsonObject{{"uri", uri}, {"headers", headers}, {"server", server}, {"script", script}};
}

QJsonArray pageScript(const QList<QByteArray>& f)
{
    QJsonArray script{QJsonObject{{"session_start", true}}};
    for (const QByteArray& line : f[ResponseHeaders].split('\n'))
        if (!line.isEmpty())
            script.append(QJsonObject{{"header", text(line)}});
    script.append(QJsonObject{{"echo", text(f[Body])}});
    return script;
}

QJsonObject call(const char* name, const QJsonArray& args)
{
    return QJsonObject{{"call", name}, {"args", args}, {"use_result", true}};
}

// Purge rules stay in the database for good; the next input starts without them.
void forgetPurgeRules()
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz-purge"));
        db.setDatabaseName(install->path(QStringLiteral("var/db/pagecache_purge.db")));
        if (db.open()) {
            QSqlQuery query(db);
            for (const char* table : {"pagecache_purge_rules", "pagecache_purge_urls", "pagecache_purge_urls_regexes",
                                      "pagecache_purge_creation_time", "pagecache_purge_response_headers"})
                query.exec(QStringLiteral("DELETE FROM %1").arg(QLatin1String(table)));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fuzz-purge"));
}

const FuzzFields::FieldMutator mutators[FieldCount] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    FuzzPhpValue::mutateText, nullptr, nullptr, FuzzPhpValue::mutateText, nullptr};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static FuzzInstallation installation;
    install = &installation;
    install->write(QStringLiteral("etc/pagecache_rules.xml"), Rules);
    KovoHost::Options options;
    options.engineExtensions << QStringLiteral(KOVO_EXTENSION_FILE);
    options.sapiName = QStringLiteral("apache2handler");
    options.recordCalls = false;
    options.defines << "kovo.conf_dir=" + install->path(QStringLiteral("etc"))
                    << QStringLiteral("kovo.httpd_uid=%1").arg(getuid())
                    << QStringLiteral("kovo.httpd_gid=%1").arg(getgid())
                    << QStringLiteral("kovo_pagecache.log_verbosity_level=5")
                    << QStringLiteral("kovo_pagecache.log_rotation_size=1")
                    // The cleaner process sleeps; it leaves when this process does.
                    << QStringLiteral("kovo_pagecache.clean_frequency=100000")
                    << "session.save_path=" + install->path(QStringLiteral("tmp"));
    host = new KovoHost(options);
    QString error;
    if (!host->startup(&error))
        qFatal("kovohost start-up failed: %s", qPrintable(error));
    host->takeRecord();
    std::atexit([] { delete host; });
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed)
{
    return FuzzFields::mutate(data, size, maxSize, seed, FieldCount, mutators);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16 * 1024)
        return 0;
    const QList<QByteArray> f = FuzzFields::split(data, size, FieldCount);
    // The session as the files handler keeps it: the value stored for "user".
    install->write(QStringLiteral("tmp/sess_fuzz"), "user|" + f[SessionValue]);
    for (bool conditional : {false, true}) {
        const QJsonObject result = host->runRequest(request(f, conditional, pageScript(f)));
        if (result.contains(QStringLiteral("error")))
            qFatal("the request was refused: %s", qPrintable(result.value(QStringLiteral("error")).toString()));
    }
    QJsonArray cleanup;
    if (!f[PurgeArgument].isEmpty())
        cleanup.append(call("page_cache_purge", QJsonArray{FuzzPhpValue::jsonOf(f[PurgeArgument])}));
    cleanup.append(call("page_cache_remove_all_cached_contents", QJsonArray{false}));
    QList<QByteArray> outside = f;
    outside[Uri] = "/nocache";
    host->runRequest(request(outside, false, cleanup));
    if (!f[PurgeArgument].isEmpty())
        forgetPurgeRules();
    host->takeRecord();
    return 0;
}
