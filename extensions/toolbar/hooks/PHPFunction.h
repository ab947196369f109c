#ifndef PHPFUNCTION_H
#define PHPFUNCTION_H

#include "KCString.h"
#include "KDebug.h"
#include "KHookCallback.h"
#include "KTime.h"
#include "kovo_execute.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVector>

class KJSONElement;
class kval_wrapper;
class PHPCallback;

/// The call record of one PHP function (not one call) in a request: names,
/// flags, the callbacks attached to it, the values of its current or last
/// call and its timings in microseconds. Records of user functions live for
/// one request; records of internal functions for the process.
struct PHPFunction {
    enum Flags {
        FLAG_CLOSURE = 0x01,
        FLAG_INTERNAL = 0x08,
        FLAG_WATCHED = 0x10,
        FLAG_NOT_WATCHED = 0x20,
        FLAG_WATCHED_FILE = 0x40,
        FLAG_DATABASE = 0x80,
    };
    static constexpr int MAGIC = -31472;

    /// Timings of the record: two stopwatches share the hook layer's stamps.
    struct CallInfo {
        KTime _inclusive;
        KTime _exclusive;
        qint64 _exclusiveElapsed = 0;
        qint64 _inclusiveElapsed = 0;
        int _depth = 0;
        int _timesCalled = 0;
        qint64 _lastExclusiveElapsed = 0;
        qint64 _lastInclusiveElapsed = 0;

        // Inline: they run at every hooked call's entry and exit.
        void startTimers(const TimeVal_t& stamp)
        {
            if (_depth == 0) {
                _lastInclusiveElapsed = 0;
                _inclusive.start(stamp);
            }
            _lastExclusiveElapsed = 0;
            _exclusive.start(stamp);
        }
        void stopTimers(const TimeVal_t& stamp)
        {
            _lastExclusiveElapsed = _exclusive.stop(stamp);
            _exclusiveElapsed += _lastExclusiveElapsed;
            if (_depth == 1) {
                _lastInclusiveElapsed = _inclusive.stop(stamp);
                _inclusiveElapsed += _lastInclusiveElapsed;
            }
        }
        void stopExclusiveTimer(const TimeVal_t& stamp) { _exclusiveElapsed += _exclusive.stop(stamp); }
        void resumeExclusiveTimer(const TimeVal_t& stamp) { _exclusive.start(stamp); }
        void incTimesCalled() { ++_timesCalled; }
        void setTimesCalled(int times) { _timesCalled = times; }
        int getTimesCalled() const { return _timesCalled; }
        qint64 getInclusiveElapsed() const { return _inclusiveElapsed; }
        qint64 getExclusiveElapsed() const { return _exclusiveElapsed; }
        qint64 getLastInclusiveElapsed() const { return _lastInclusiveElapsed; }
        qint64 getLastExclusiveElapsed() const { return _lastExclusiveElapsed; }
        void reset();
    };

    PHPFunction();
    ~PHPFunction();
    PHPFunction(const PHPFunction&) = delete;
    PHPFunction& operator=(const PHPFunction&) = delete;

    /// An empty record (the request's "{main}").
    static PHPFunction* create();
    /// The record of an internal function.
    static PHPFunction* create(kovo_internal_function* function);
    /// The record of a user function.
    static PHPFunction* create(kovo_op_array* opArray);
    /// Hands the record back to the allocator.
    void destroy();

    void setName(const char* name);
    void setClassName(const char* name);
    /// "class::name" lower-cased (a plain function's begins with "::"); a
    /// closure's is its closure name. Computed once.
    kovo_string* getFullname();
    QByteArray getFullnameBytes();
    const char* getName() const { return _name ? KSTR_VAL(_name) : nullptr; }
    QString getNameQString() const;
    const char* getClassName() const { return _className ? KSTR_VAL(_className) : nullptr; }
    const char* getFilename() const { return _filename.c_str(); }
    int getLine() const { return _line; }
    int getCurrentLine() const { return _currentLine; }
    /// "{closure}_<file, separators as "_">_at_<line>", lower-cased.
    static QByteArray getClosureName(const char* filename, int line);
    /// The engine's function of that name (a method with a class name), null when none.
    static kovo_function* findFunction(const char* functionName, const char* className);

    void enableFlag(int mask, bool on)
    {
        if (on)
            _functionFlags |= mask;
        else
            _functionFlags &= ~mask;
    }
    bool hasFlag(int mask) const { return (_functionFlags & mask) != 0; }
    bool isClosure() const { return hasFlag(FLAG_CLOSURE); }
    bool isDatabaseFunction() const { return hasFlag(FLAG_DATABASE); }

    /// Arguments of the current call (extra ones beyond the declared too).
    uint32_t getArgumentsCount() const;
    /// Copies argument `index` into `holder`; null (holder empty) when the call has none.
    kval* getArgumentAt(uint32_t index, kval_wrapper& holder) const;
    kval* getReturnValue() const { return _returnValue; }
    void setReturnValue(kval* value) { _returnValue = value; }
    kval* getThisPtr() const { return _this; }
    void setThis(kval* value) { _this = value; }
    kval* getException() const { return _exception; }
    void setException(kval* value) { _exception = value; }
    kovo_execute_data* getCurrentExecuteData() const { return _executeData; }
    void setCurrentExecuteData(kovo_execute_data* ed) { _executeData = ed; }
    kovo_op_array* getOpArray() const { return _opArray; }
    void setOpArray(kovo_op_array* opArray) { _opArray = opArray; }
    CallInfo& getCallInfo() { return _callInfo; }

    /// Attaches a handler entry (once); the entry itself is left untouched.
    void addCallback(const KSmartPtr<KHookCallback>& entry);
    const QVector<KSmartPtr<KHookCallback>>& getCallbacks() const { return _callbacks; }
    /// Appends a trace (once).
    void addPhpCallback(PHPCallback* callback);
    /// The record's traces become `callback` alone.
    void setPhpCallback(PHPCallback* callback);
    bool hasPhpCallback() const { return !_phpCallbacks.isEmpty(); }
    const QVector<PHPCallback*>& getPhpCallbacks() const { return _phpCallbacks; }

    /// Prepares the record for reuse: everything cleared.
    void reset();
    /// Run at every cleanup: values of the call, flags, timings and
    /// callbacks cleared; names, full name, file and frame kept.
    void resetAggregatedData();
    /// The line and file of the innermost user frame.
    void setLineNumber();
    void dump(KDebug::StreamId /*log*/) const {}

    // Backtraces and value text.
    static const char* const FUNC_NAME_EVAL;
    static const char* const FUNC_NAME_INCLUDE;
    static const char* const FUNC_NAME_INCLUDE_ONCE;
    static const char* const FUNC_NAME_REQUIRE;
    static const char* const FUNC_NAME_REQUIRE_ONCE;
    /// Frame records of the current call stack, innermost first, at most
    /// `maxFrames` (-1: 1000); the outermost is "{main}". The caller destroys them.
    static QList<PHPFunction*> getCurrentCallstackFunctions(int maxFrames);
    /// Frame records of the exception in flight, innermost first (a negative maximum: no limit).
    static QList<PHPFunction*> getCallstackFunctionsFromActiveException(int maxFrames);
    static PHPFunction* createForBacktrace(kovo_execute_data* frame);
    /// The record of one frame array ("class", "function", "file", "line") of an exception trace.
    static PHPFunction* createFromFrameArray(kval* frame);
    /// The JSON array of the frames, compact; the records are destroyed.
    static QString getBacktrace(int maxFrames);
    static QString getBacktraceFromActiveException(int maxFrames);
    /// The text of a value as backtraces show it; throws KException for a null pointer.
    static QString kvalToString(const kval* value);
    /// The file and line now executing (empty and -1 in an internal function's frame).
    static void getCurrentFileLine(QString& file, int& line);
    /// The frame object {name, scope, file, line, cline, args, ret}.
    KJSONElement toJSON();

    int _magic = MAGIC;
    kovo_string* _name = nullptr;
    kovo_string* _className = nullptr;
    int _line = 0;
    int _currentLine = 0;
    KCString _filename;
    int _functionFlags = 0;
    kval* _returnValue = nullptr;
    kval* _this = nullptr;
    CallInfo _callInfo;
    // Each record keeps its own list of entries and traces: a watch's entry or
    // a trace offered to several records is never linked into another's chain.
    QVector<KSmartPtr<KHookCallback>> _callbacks;
    kval _locals;
    kovo_string* _fullname = nullptr;
    kovo_execute_data* _executeData = nullptr;
    kval* _exception = nullptr;
    kovo_op_array* _opArray = nullptr;
    QVector<PHPCallback*> _phpCallbacks;
    kval _backtraceArguments;
    QList<QByteArray> _backtraceArgumentsBA;

private:
    void releaseNames();
    void releaseValues();
};

#endif // PHPFUNCTION_H
