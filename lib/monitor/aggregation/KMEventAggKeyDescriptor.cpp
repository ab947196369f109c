/*
 * Builds, once at construction, the ordered list of event values that identifies an event of each
 * type. Every list is a common part followed by a part specific to the type, and getDescriptor()
 * hands out the finished list by reference. KMEventHandler walks that list and digests the values
 * in the order given, so adding, removing or moving an entry changes the resulting keys.
 */
#include "KMEventAggKeyDescriptor.h"

KMEventAggKeyDescriptor::KMEventAggKeyDescriptor(bool uniqueEvents)
{
    using D = KMonitorDefines;
    Attributes_t common;
    // The seed goes before the common values here, whereas the node changes below take it after
    // them.
    if (uniqueEvents)
        common.push_back(D::VL_ATT_RANDOM_SEED);
    for (D::EVENT_VALUES_t value : {D::VL_EVENT_TYPE, D::VL_MATCHED_RULE_ID, D::VL_EVENT_SEVERITY, D::VL_AGG_HINT})
        common.push_back(value);

    const Attributes_t location = {D::VL_LOC_FILE_NAME, D::VL_LOC_LINE, D::VL_LOC_FUNCTION_NAME, D::VL_PHP_VERSION};
    // Slow requests and memory digest their route or URL, application and PHP
    // version twice; stored keys depend on it.
    const Attributes_t requestTwice = {D::VL_MVC, D::VL_APP_ID, D::VL_PHP_VERSION,
                                       D::VL_MVC, D::VL_APP_ID, D::VL_PHP_VERSION};
    const Attributes_t reporterHint = {D::VL_REPORTER_AGG_HINT};
    Attributes_t nodeChange;
    // Node changes carry the seed in both modes, so each one gets a key of its own. With unique
    // events the common part already holds it, and adding it again would only lengthen the key
    // data.
    if (!uniqueEvents)
        nodeChange.push_back(D::VL_ATT_RANDOM_SEED);
    nodeChange.push_back(D::VL_REPORTER_AGG_HINT);

    // A type left without an entry keeps an empty specific part, so its events are told apart by
    // the four common values alone, plus the seed when events are unique.
    Attributes_t specific[D::NUM_OF_EVENT_TYPES];
    specific[D::ET_CUSTOM] = {D::VL_ATT_CLASS, D::VL_LOC_FILE_NAME, D::VL_LOC_LINE, D::VL_PHP_VERSION};
    specific[D::ET_FUNCTION_SLOW_EXEC] = location;
    specific[D::ET_FUNCTION_ERROR] = location;
    specific[D::ET_REQUEST_SLOW_EXEC] = requestTwice;
    specific[D::ET_REQUEST_LARGE_MEM_USAGE] = requestTwice;
    // The route, application and PHP version appear once here, unlike in the doubled list of the
    // two request types above.
    specific[D::ET_REQUEST_RELATIVE_LARGE_OUT_SIZE] = {D::VL_MVC, D::VL_APP_ID, D::VL_PHP_VERSION};
    specific[D::ET_KOVO_ERROR] = {D::VL_LOC_FILE_NAME,  D::VL_LOC_LINE,         D::VL_LOC_FUNCTION_NAME,
                                  D::VL_ATT_ERROR_TYPE, D::VL_ATT_ERROR_STRING, D::VL_PHP_VERSION};
    specific[D::ET_JAVA_EXCEPTION] = {D::VL_LOC_FILE_NAME, D::VL_LOC_LINE, D::VL_LOC_FUNCTION_NAME,
                                      D::VL_ATT_ERROR_STRING};
    // Both loops over types rely on the numbering of the enum: a type inserted between the two
    // ends receives the same list without being named here.
    for (int type = D::ET_JQ_JOB_EXEC_ERROR; type <= D::ET_TRACER_FILE_WRITE_FAIL; ++type)
        specific[type] = reporterHint;
    specific[D::ET_KSM_RESTART_FAILED] = {D::VL_ATT_NODE_ID, D::VL_PHP_VERSION, D::VL_REPORTER_AGG_HINT};
    specific[D::ET_KSM_CONFIGUATION_MISMATCH] = {D::VL_ATT_NODE_ID, D::VL_REPORTER_AGG_HINT};
    specific[D::ET_KSM_NODE_ADDED_SUCCESSFULLY] = nodeChange;
    specific[D::ET_KSM_NODE_REMOVED_SUCCESSFULLY] = nodeChange;
    specific[D::ET_KSM_NODE_IS_NOT_RESPONDING] = {D::VL_ATT_NODE_ID, D::VL_REPORTER_AGG_HINT};
    specific[D::ET_KSM_NODE_DISABLED] = nodeChange;
    specific[D::ET_KSM_NODE_ENABLED] = nodeChange;
    specific[D::ET_TRACER_FILE_DUMP_TRUNCATED] = reporterHint;
    for (int type = D::ET_DEPL_APP_DEPLOYED_SUCCESSFULLY; type <= D::ET_DEPL_APP_ROLLBACKED_ERROR; ++type)
        specific[type] = {D::VL_ATT_CLASS, D::VL_REPORTER_AGG_HINT};

    // The common part comes first for every type, so this loop has to run after all the specific
    // lists are filled in.
    for (int type = 0; type < D::NUM_OF_EVENT_TYPES; ++type) {
        _data[type] = common;
        _data[type].insert(_data[type].end(), specific[type].begin(), specific[type].end());
    }
}

KMEventAggKeyDescriptor::~KMEventAggKeyDescriptor() = default;

const Attributes_t& KMEventAggKeyDescriptor::getDescriptor(KMonitorDefines::EVENT_TYPES_t eventType) const
{
    // The empty list is static because the method returns a reference, which must outlive the
    // call.
    static const Attributes_t s_none;
    if (eventType < KMonitorDefines::FIRST_EVENT_TYPE || eventType >= KMonitorDefines::NUM_OF_EVENT_TYPES)
        return s_none;
    return _data[eventType];
}
