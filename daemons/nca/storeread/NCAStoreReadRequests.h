#ifndef NCASTOREREADREQUESTS_H
#define NCASTOREREADREQUESTS_H

/// What the node agent may ask of the store reader, and the statements each
/// request runs: the agent runs the same statements itself on a database of
/// its own (the toolbar's through its store, KReqbar and OxlenAccessManager,
/// whose statements these are). A request is the reader's arguments: its
/// name, the database file (absolute), then its own words, each bound as a
/// value.
namespace NCAStoreReadRequests
{
/// `<file> <min time>`: the routed requests the monitor saw since then.
constexpr char MonitorRoutes[] = "monitor-routes";
/// `<file> <min time>`: the route resources the per-URL statistics counted since then.
constexpr char UrlScopeRoutes[] = "urlscope-routes";
/// `<file> <trace id>...`: removes the traces' rows; the count of rows removed.
constexpr char DeleteTraceRows[] = "delete-trace-rows";
/// `<file> <dump base> <trace id>...`: the monitor events forget the traces;
/// the count of rows changed.
constexpr char ForgetTraceEvents[] = "forget-trace-events";
/// `<file>`: the toolbar's access tokens, in rows of id, name, token,
/// run_actions (0 or 1), inject (0 or 1), allowed_hosts, base_url, ttl.
constexpr char ReqbarTokens[] = "reqbar-tokens";
/// `<file> <URLs to keep>`: the toolbar's requests of all but the URLs seen
/// last removed with their rows; the count of requests removed.
constexpr char ReqbarCleanup[] = "reqbar-cleanup";

constexpr char MonitorRoutesSql[] =
    "select count(*) from request_components left join events on "
    "(request_components.cluster_issue_id = events.cluster_issue_id) WHERE events.last_timestamp > :min_time";
constexpr char UrlScopeRoutesSql[] =
    "select count(*) from urlscope_requests_daily left join urlscope_resources_dictionary on "
    "(urlscope_requests_daily.resource_id = urlscope_resources_dictionary.id) WHERE from_time > :min_time AND "
    "urlscope_resources_dictionary.resource_type = :resource_type";
/// The resource type of a route in the per-URL statistics.
constexpr int RouteResourceType = 2;

constexpr char DeleteTraceRowSql[] = "delete from trace_files where trace_id=:trace_id";
/// :new_value is bound to NULL.
constexpr char ForgetTraceDumpSql[] =
    "update events set tracer_dump_file=:new_value where tracer_dump_file=:tracer_dump_file";
constexpr char ForgetTraceEventSql[] = "update events set tracer_event_num=-1 where tracer_event_num=:tracer_event_num";

/// The fields of one token row, in the order ReqbarTokens answers them.
constexpr int ReqbarTokenFields = 8;
constexpr char ReqbarTokensSql[] = "select id, name, token, run_actions, inject, allowed_hosts, base_url, ttl from "
                                   "reqbar_access_tokens order by id";
/// The requests to remove, into a table of the reader's connection alone.
constexpr char ReqbarOldRequestsTableSql[] = "create temp table reqbar_old_requests (id integer primary key)";
constexpr char ReqbarOldRequestsSql[] =
    "insert into temp.reqbar_old_requests select id from reqbar_requests where url_id not in (select url_id from "
    "reqbar_requests group by url_id order by max(id) desc limit :keep)";
/// Every table that keeps rows of a request, by its request column.
constexpr const char* ReqbarRequestTables[] = {
    "reqbar_sql_queries",    "reqbar_processing_breakdown", "reqbar_log_entries",
    "reqbar_functions_stats", "reqbar_monitor_events",      "reqbar_superglobals_data",
    "reqbar_exceptions",     "reqbar_user_data",            "reqbar_extension_metadata"};
/// Of a table above: "delete from <table>" and this.
constexpr char ReqbarRequestRowsWhere[] = " where request_id in (select id from temp.reqbar_old_requests)";
constexpr char ReqbarRequestsSql[] = "delete from reqbar_requests where id in (select id from temp.reqbar_old_requests)";
/// Backtraces no row names any longer.
constexpr char ReqbarBacktracesSql[] =
    "delete from reqbar_backtrace where id not in (select backtrace_id from reqbar_sql_queries union select "
    "backtrace_id from reqbar_log_entries union select backtrace_id from reqbar_exceptions)";
} // namespace NCAStoreReadRequests

#endif // NCASTOREREADREQUESTS_H
