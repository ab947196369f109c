// Database, network and error functions and classes of other engine modules,
// as far as the system's extensions classify, watch or call them. Each one
// returns what the running request's "returns" map scripts for it (null by
// default): a value, or {"return": value} with "$warning" (raised first),
// "$duration_ms" (the scripted clock moves by it during the call) or
// "$throw"/"message"/"code" (an exception instead of a result); {"$sequence":
// [result, ...]} gives one result per call, null after the last.

#include "KovoHost.h"
#include "KovoStandins.h"

#include "kovo_internal.h"

#include <string.h>

void kovo_standin_scripted(KOVO_INTERNAL_FUNCTION_PARAMETERS)
{
    (void)execute_data;
    const KovoHostRequest *r = KovoHost::instance() ? KovoHost::instance()->currentRequest() : nullptr;
    const char *space = "";
    const char *cls = get_active_class_name(&space);
    QString key = QString::fromUtf8(cls) + QString::fromUtf8(space) + QString::fromUtf8(get_active_function_name());
    if (!r) {
        RETURN_NULL();
    }
    QJsonValue v;
    for (auto it = r->returns.begin(); it != r->returns.end(); ++it) {
        if (it.key().compare(key, Qt::CaseInsensitive) == 0) {
            v = it.value();
            key = it.key();
            break;
        }
    }
    if (v.isObject() && v.toObject().contains("$sequence")) {
        const QJsonArray sequence = v.toObject().value("$sequence").toArray();
        int call = r->scriptedCalls[key]++;
        v = call < sequence.size() ? sequence.at(call) : QJsonValue();
    }
    QJsonObject o = v.isObject() ? v.toObject() : QJsonObject();
    if (o.contains("$warning") || o.contains("$duration_ms") || o.contains("$throw")) {
        v = o.value("return");
        if (o.contains("$duration_ms")) {
            qint64 us = qint64(qBound(0.0, o.value("$duration_ms").toDouble(), 1e10) * 1000);
            kovo_host_clock_advance(us);
            KovoRecord::add({{"ev", "elapse"}, {"us", us}, {"in", key}});
        }
        if (o.contains("$warning")) {
            QByteArray text = o.value("$warning").toString().toUtf8();
            kovo_error(E_WARNING, "%s", text.constData());
        }
        if (o.contains("$throw")) {
            QByteArray cls = o.value("$throw").toString("Exception").toUtf8();
            kovo_class_entry *ce = kovo_lookup_class_str(cls.constData(), size_t(cls.size()));
            if (!ce) {
                ce = kovo_user_class(cls.constData(), size_t(cls.size()), nullptr, 0);
                ce->parent = kovo_ce_exception;
            }
            QByteArray message = o.value("message").toString().toUtf8();
            kovo_throw_exception(ce, message.constData(), kovo_long(o.value("code").toDouble()));
            RETURN_NULL();
        }
    }
    if (v.isObject() && v.toObject().contains("$resource")) {
        // A resource of a fake database interface: a type and a number, no payload.
        static char payload;
        const QByteArray type = v.toObject().value("$resource").toString().toUtf8();
        int id = kovo_fetch_list_dtor_id(type.constData());
        if (id <= 0) {
            kovo_error(E_WARNING, "Unknown resource type %s", type.constData());
            RETURN_NULL();
        }
        KVAL_RES(return_value, kovo_register_resource(&payload, id));
        return;
    }
    kovo_json_to_kval(v, return_value);
}

namespace {

// The fakes' resources hold nothing to free.
void noDtor(kovo_resource *) {}

#define SCRIPTED(name) { name, kovo_standin_scripted, nullptr, 0, 0 },

const kovo_function_entry db_functions[] = {
    // Error texts and codes the function error resolver reads.
    SCRIPTED("msql_error") SCRIPTED("dbplus_errcode") SCRIPTED("fbsql_error")
    SCRIPTED("imap_last_error") SCRIPTED("ifx_errormsg") SCRIPTED("ibase_errmsg") SCRIPTED("mssql_get_last_message")
    SCRIPTED("odbc_errormsg") SCRIPTED("oci_error") SCRIPTED("pg_last_error") SCRIPTED("qdom_error")
    SCRIPTED("sesam_errormsg") SCRIPTED("sybase_get_last_message") SCRIPTED("vpopmail_error")
    SCRIPTED("xml_error_string") SCRIPTED("xml_get_error_code") SCRIPTED("bzerrstr") SCRIPTED("bzerrno")
    SCRIPTED("fdf_error") SCRIPTED("fdf_errno") SCRIPTED("posix_strerror") SCRIPTED("posix_get_last_error")
    SCRIPTED("socket_strerror") SCRIPTED("socket_last_error") SCRIPTED("yp_err_string") SCRIPTED("yp_errno")
    SCRIPTED("dbx_error") SCRIPTED("ldap_error") SCRIPTED("udm_error") SCRIPTED("xslt_error") SCRIPTED("yaz_error")
    SCRIPTED("curl_error") SCRIPTED("sqlite_error_string") SCRIPTED("sqlite_last_error")
    // Database and network functions by the prefixes the statistics classify.
    // (mysql_*, mysqli_*, PDO, SQLite3 and mysqli are the SQL stand-ins' own.)
    // pgsql, oci8, DB2 and mssql: scripted fakes (no such servers here); a
    // result {"$resource": "oci8 connection"} is a resource of that type.
    SCRIPTED("mssql_connect") SCRIPTED("mssql_query") SCRIPTED("mssql_init") SCRIPTED("mssql_execute")
    SCRIPTED("mssql_num_rows") SCRIPTED("mssql_rows_affected")
    SCRIPTED("oci_connect") SCRIPTED("oci_pconnect") SCRIPTED("oci_new_connect") SCRIPTED("oci_close")
    SCRIPTED("oci_parse") SCRIPTED("oci_execute") SCRIPTED("oci_commit") SCRIPTED("oci_rollback")
    SCRIPTED("oci_bind_by_name") SCRIPTED("oci_bind_array_by_name") SCRIPTED("oci_new_cursor") SCRIPTED("oci_num_rows")
    SCRIPTED("db2_connect") SCRIPTED("db2_pconnect") SCRIPTED("db2_exec") SCRIPTED("db2_prepare")
    SCRIPTED("db2_bind_param") SCRIPTED("db2_execute") SCRIPTED("db2_commit") SCRIPTED("db2_rollback")
    SCRIPTED("db2_autocommit") SCRIPTED("db2_stmt_errormsg") SCRIPTED("db2_num_rows")
    SCRIPTED("sqlite_open") SCRIPTED("sqlite_query")
    SCRIPTED("pg_connect") SCRIPTED("pg_pconnect") SCRIPTED("pg_query") SCRIPTED("pg_send_query")
    SCRIPTED("pg_query_params") SCRIPTED("pg_send_query_params") SCRIPTED("pg_prepare") SCRIPTED("pg_send_prepare")
    SCRIPTED("pg_execute") SCRIPTED("pg_send_execute") SCRIPTED("pg_insert") SCRIPTED("pg_select")
    SCRIPTED("pg_delete") SCRIPTED("pg_update") SCRIPTED("pg_get_result") SCRIPTED("pg_result_error")
    SCRIPTED("pg_num_rows") SCRIPTED("pg_affected_rows")
    SCRIPTED("ora_logon") SCRIPTED("ora_exec")
    SCRIPTED("odbc_connect") SCRIPTED("odbc_exec")
    SCRIPTED("curl_init") SCRIPTED("curl_exec") SCRIPTED("curl_close")
    SCRIPTED("ldap_connect") SCRIPTED("ldap_search")
    SCRIPTED("socket_connect")
    KOVO_FE_END
};

const kovo_function_entry mongo_methods[] = {
    SCRIPTED("find") SCRIPTED("insert") SCRIPTED("update") SCRIPTED("remove") KOVO_FE_END
};
const kovo_function_entry redis_methods[] = {
    SCRIPTED("connect") SCRIPTED("get") SCRIPTED("set") KOVO_FE_END
};

int dbStartup(int, int module_number)
{
    kovo_standin_sql_startup(module_number);
    for (const char *type : {"oci8 statement", "oci8 connection", "oci8 persistent connection", "mssql link",
                             "mssql result", "pgsql link", "pgsql link persistent", "pgsql result", "DB2 Connection",
                             "DB2 Persistent Connection", "DB2 Statement"}) {
        kovo_register_list_destructors_ex(noDtor, nullptr, type, module_number);
    }
    KOVO_REGISTER_LONG_CONSTANT("OCI_DEFAULT", 0, KOVO_CONSTANT_FLAGS_DEFAULT);
    KOVO_REGISTER_LONG_CONSTANT("OCI_NO_AUTO_COMMIT", 0, KOVO_CONSTANT_FLAGS_DEFAULT);
    KOVO_REGISTER_LONG_CONSTANT("OCI_COMMIT_ON_SUCCESS", 32, KOVO_CONSTANT_FLAGS_DEFAULT);
    KOVO_REGISTER_LONG_CONSTANT("DB2_AUTOCOMMIT_OFF", 0, KOVO_CONSTANT_FLAGS_DEFAULT);
    KOVO_REGISTER_LONG_CONSTANT("DB2_AUTOCOMMIT_ON", 1, KOVO_CONSTANT_FLAGS_DEFAULT);
    KOVO_REGISTER_LONG_CONSTANT("PGSQL_ASSOC", 1, KOVO_CONSTANT_FLAGS_DEFAULT);
    KOVO_REGISTER_LONG_CONSTANT("PGSQL_NUM", 2, KOVO_CONSTANT_FLAGS_DEFAULT);
    KOVO_REGISTER_LONG_CONSTANT("PGSQL_BOTH", 3, KOVO_CONSTANT_FLAGS_DEFAULT);
    struct {
        const char *name;
        const kovo_function_entry *methods;
    } classes[] = {{"MongoCollection", mongo_methods}, {"Redis", redis_methods}};
    for (const auto& c : classes) {
        kovo_class_entry ce;
        kovo_init_class_entry(&ce, c.name, strlen(c.name), c.methods);
        kovo_register_internal_class(&ce);
    }
    return KOVO_SUCCESS;
}

kovo_module_entry db_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
    "kovo_standins",
    db_functions,
    dbStartup,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "1.0",
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)
};

} // namespace

kovo_module_entry *kovo_standin_db_module()
{
    return &db_module;
}
