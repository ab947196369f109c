#include "ReqbarErrorCollector.h"

#include "KException.h"
#include "KReqbar.h"
#include "KReqbarConfigHelper.h"
#include "PHPBacktraceGenerator.h"
#include "StatisticsGlobals.h"
#include "StatmodState.h"
#include "kovo_execute.h"

namespace {

const uint8_t BeginSilenceOpcode = 57;
const uint8_t EndSilenceOpcode = 58;

bool silenceOperatorSet = false;
kovo_user_opcode_handler_t origBeginSilenceHandler = nullptr;
kovo_user_opcode_handler_t origEndSilenceHandler = nullptr;

int chain(kovo_user_opcode_handler_t previous, kovo_execute_data* executeData)
{
    return previous ? previous(executeData) : KOVO_USER_OPCODE_DISPATCH;
}

int beginSilenceHandler(kovo_execute_data* executeData)
{
    KReqbar::instance()->currentRequest()->_silenced = true;
    return chain(origBeginSilenceHandler, executeData);
}

int endSilenceHandler(kovo_execute_data* executeData)
{
    KReqbar::instance()->currentRequest()->_silenced = false;
    return chain(origEndSilenceHandler, executeData);
}

} // namespace

int ReqbarErrorCollector::errorBacktraceId()
{
    KReqbar* store = KReqbar::instance();
    IBacktraceGenerator* generator = store->_backtraceGenerator;
    if (!generator || !generator->hasFlag(IBacktraceGenerator::kBtCollectErrorsAndWarnings))
        return -1;
    return store->addBacktrace(generator->generate());
}

void ReqbarErrorCollector::recordError(int type, const char* file, uint32_t line, const char* format, va_list args)
{
    KReqbar* store = KReqbar::instance();
    // Errors before the toolbar's request start or after its end are offered too.
    if (statmod_request.reqbarInited && !store->isCollectionEnabled())
        return;
    if (!KReqbarConfigHelper::canCollectErrorsAndWarnings(STATS_LOG))
        return;
    try {
        const int backtraceId = errorBacktraceId();
        va_list copy;
        va_copy(copy, args);
        try {
            store->addPhpErrorWithArgs(type, QString::fromUtf8(file ? file : ""), int(line), format, backtraceId,
                                       copy);
        } catch (...) {
            va_end(copy);
            throw;
        }
        va_end(copy);
    } catch (const KException& e) {
        KLOG(STATS_LOG, KDebug::KERROR) << "kovo_reqbar_error_cb:" << e.what();
    }
}

void ReqbarErrorCollector::setSilentHandlers()
{
    if (silenceOperatorSet)
        return;
    silenceOperatorSet = true;
    origBeginSilenceHandler = kovo_get_user_opcode_handler(BeginSilenceOpcode);
    origEndSilenceHandler = kovo_get_user_opcode_handler(EndSilenceOpcode);
    kovo_set_user_opcode_handler(BeginSilenceOpcode, beginSilenceHandler);
    kovo_set_user_opcode_handler(EndSilenceOpcode, endSilenceHandler);
}

void ReqbarErrorCollector::restoreSilentHandlers()
{
    if (!silenceOperatorSet)
        return;
    silenceOperatorSet = false;
    kovo_set_user_opcode_handler(BeginSilenceOpcode, origBeginSilenceHandler);
    kovo_set_user_opcode_handler(EndSilenceOpcode, origEndSilenceHandler);
}

void ReqbarErrorCollector::initBacktraceGenerator()
{
    const reqbar_globals_t& g = statistics_globals.reqbar_globals;
    KLOG(STATS_LOG, KDebug::KDBG1) << "Oxlen: Instantiating backtrace generator";
    KLOG(STATS_LOG, KDebug::KDBG1) << "Oxlen: max backtrace frames is set to:" << g.max_backtrace_frames;
    KReqbar* store = KReqbar::instance();
    store->setBacktraceGenerator(new PHPBacktraceGenerator(g.max_backtrace_frames));
    store->_backtraceGenerator->enableFlag(IBacktraceGenerator::kBtCollectErrorsAndWarnings,
                                           g.collect_backtrace_for_errors_and_warnings);
    store->_backtraceGenerator->enableFlag(IBacktraceGenerator::kBtCollectSqlQueries,
                                           g.collect_backtrace_for_sql_queries);
}
