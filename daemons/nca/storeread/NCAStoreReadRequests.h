#ifndef NCASTOREREADREQUESTS_H
#define NCASTOREREADREQUESTS_H

/// What the node agent may ask of the store reader, and the statements each
/// request runs: the agent runs the same statements itself on a database of
/// its own. A request is the reader's arguments: its name, the database
/// file (absolute), then its own words.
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
} // namespace NCAStoreReadRequests

#endif // NCASTOREREADREQUESTS_H
