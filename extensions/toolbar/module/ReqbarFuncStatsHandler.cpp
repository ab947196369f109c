#include "ReqbarFuncStatsHandler.h"

#include "KEventHooks.h"
#include "KException.h"
#include "KReqbar.h"
#include "KovoServerInfo.h"
#include "PHPException.h"
#include "PHPFunction.h"

namespace {

// An exception's backtrace is cut to this many frames.
const int ExceptionBacktraceFrames = 100;

QByteArray bytesOf(const char* text)
{
    return text ? QByteArray(text) : QByteArray();
}

} // namespace

ReqbarFuncStatsHandler::ReqbarFuncStatsHandler(KDebug::StreamId log)
    : KEventHandler(nullptr), _log(log), _funcs(KReqbar::instance()->getFunctionsStats())
{
    KEventHooks* hooks = KEventHooks::getInstance();
    hooks->registerPhpFuncCreatedCallback(this, kHookMember(&ReqbarFuncStatsHandler::onPHPFunctionCreated));
    hooks->registerOnExceptionThrownCallback(this, kHookMember(&ReqbarFuncStatsHandler::onException));
    hooks->registerDbFunctionCallback(this, kHookMember(&ReqbarFuncStatsHandler::onDatabaseFunctionEnter),
                                      kHookMember(&ReqbarFuncStatsHandler::onDatabaseFunctionLeave));
}

ReqbarFuncStatsHandler::~ReqbarFuncStatsHandler() = default;

void ReqbarFuncStatsHandler::onPHPFunctionCreated(PHPFunction* function)
{
    _uniqueFunctions.prepend(function);
}

void ReqbarFuncStatsHandler::onDatabaseFunctionEnter(PHPFunction* /*function*/)
{
    KReqbar::instance()->currentRequest()->setDbTimingInProgress(true);
}

void ReqbarFuncStatsHandler::onDatabaseFunctionLeave(PHPFunction* function)
{
    _dbTime += function->getCallInfo().getLastInclusiveElapsed();
    KReqbar::instance()->currentRequest()->setDbTimingInProgress(false);
}

void ReqbarFuncStatsHandler::onException(PHPException* exception)
{
    try {
        KReqbar* store = KReqbar::instance();
        KReqbarExceptionRecord record;
        record._classType = bytesOf(exception->getClassType());
        record._errorCode = exception->getErrorCode();
        record._errorMessage = exception->getErrorMessage();
        record._backtraceId = store->addBacktrace(PHPFunction::getBacktraceFromActiveException(ExceptionBacktraceFrames));
        record._sequenceId = store->nextLogExceptionsSequence();
        QString file;
        int line = -1;
        PHPFunction::getCurrentFileLine(file, line);
        record._file = file.toLocal8Bit();
        record._line = line;
        record._createdAt = exception->getCreatedAt();
        store->getExceptions().append(record);
    } catch (const KException& e) {
        KLOG(_log, KDebug::KWARNING) << "Error occured while collecting exception." << e.what();
    }
}

void ReqbarFuncStatsHandler::requestInit()
{
    resetRequest();
    const bool collecting = KReqbar::instance()->isCollectionEnabled();
    KEventHooks::setEnabled(collecting);
    KEventHooks* hooks = KEventHooks::getInstance();
    // The hook layer's request start begins with its own cleanup.
    if (collecting && hooks->isEnabled())
        hooks->requestInit();
    else
        hooks->cleanup();
}

void ReqbarFuncStatsHandler::requestShutdown()
{
    KEventHooks* hooks = KEventHooks::getInstance();
    KReqbar* store = KReqbar::instance();
    if (!hooks->isEnabled() || !store->isCollectionEnabled())
        return;
    _funcs.clear();
    store->currentRequest()->_dbTime = _dbTime;
    // The records must outlive this visit: the hook layer's cleanup comes with ours.
    hooks->closeOpenCalls();

    // A read-only store keeps no statistics: only the request's time, which
    // the per-URL statistics read, is taken from "{main}".
    const bool kept = store->keepsRequests();
    for (auto it = _uniqueFunctions.crbegin(); it != _uniqueFunctions.crend(); ++it) {
        PHPFunction* function = *it;
        PHPFunction::CallInfo& info = function->getCallInfo();
        const char* scope = function->getClassName();
        const char* name = function->getName();
        // "{main}" (or "::{main}") with no scope: the request's own time.
        if ((!scope || !*scope) && name && (qstrcmp(name, "{main}") == 0 || qstrcmp(name, "::{main}") == 0))
            store->setRequestTime(info.getInclusiveElapsed());
        if (!kept)
            continue;
        KFunctionStats entry;
        entry._fileName = bytesOf(function->getFilename());
        entry._line = function->getLine();
        entry._functionName = bytesOf(name);
        entry._functionScope = bytesOf(scope);
        const QByteArray fullName = entry.getFullName();
        if (fullName == "oxlen_shutdown_function" || fullName == "::oxlen_shutdown_function")
            continue;
        auto found = _funcs.find(fullName);
        if (found != _funcs.end()) {
            found->_exclusiveElapsed += info.getExclusiveElapsed();
            found->_inclusiveElapsed += info.getInclusiveElapsed();
            found->_calls += info.getTimesCalled();
        } else {
            entry._calls = info.getTimesCalled();
            entry._exclusiveElapsed = info.getExclusiveElapsed();
            entry._inclusiveElapsed = info.getInclusiveElapsed();
            _funcs.insert(fullName, entry);
        }
    }
    _uniqueFunctions.clear();
}

void ReqbarFuncStatsHandler::resetRequest()
{
    if (KovoServerInfo::IsRunningOnAzure())
        KReqbar::instance()->currentRequest()->setDbTimingInProgress(false);
    _dbTime = 0;
    _funcs.clear();
    _uniqueFunctions.clear();
}

void ReqbarFuncStatsHandler::cleanup()
{
    resetRequest();
    KEventHooks::getInstance()->cleanup();
}
