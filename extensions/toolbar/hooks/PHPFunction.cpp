#include "PHPFunction.h"

#include "PHPFunctionAllocator.h"
#include "kval_wrapper.h"
#include "kovo_request.h"

#include <cstring>

constexpr int PHPFunction::MAGIC;

namespace {

kovo_string* persistentCopy(const char* text)
{
    return kovo_string_init(text, strlen(text), 1);
}

void releaseString(kovo_string*& s)
{
    if (s)
        kovo_string_release(s);
    s = nullptr;
}

kval* nonNullThis()
{
    kovo_execute_data* ed = EG(current_execute_data);
    if (ed && !KV_IS_UNDEF(&ed->This) && !KV_IS_NULL(&ed->This))
        return &ed->This;
    return nullptr;
}

} // namespace

void PHPFunction::CallInfo::reset()
{
    _inclusive.reset();
    _exclusive.reset();
    _exclusiveElapsed = _inclusiveElapsed = 0;
    _depth = _timesCalled = 0;
    _lastExclusiveElapsed = _lastInclusiveElapsed = 0;
}

PHPFunction::PHPFunction()
{
    KVAL_UNDEF(&_locals);
    KVAL_UNDEF(&_backtraceArguments);
}

PHPFunction::~PHPFunction()
{
    releaseNames();
    _executeData = nullptr;
    releaseValues();
    _backtraceArgumentsBA.clear();
    _callbacks.clear();
    _filename.clear();
    _magic = -1;
}

void PHPFunction::releaseNames()
{
    releaseString(_name);
    releaseString(_className);
    releaseString(_fullname);
}

void PHPFunction::releaseValues()
{
    if (!KV_IS_UNDEF(&_locals))
        kovo_val_release(&_locals);
    KVAL_UNDEF(&_locals);
    if (!KV_IS_UNDEF(&_backtraceArguments))
        kovo_val_release(&_backtraceArguments);
    KVAL_UNDEF(&_backtraceArguments);
}

PHPFunction* PHPFunction::create()
{
    return PHPFunctionAllocator::allocate();
}

PHPFunction* PHPFunction::create(kovo_internal_function* function)
{
    PHPFunction* record = PHPFunctionAllocator::allocate();
    if (function) {
        record->enableFlag(FLAG_INTERNAL, true);
        record->setName(function->function_name ? KSTR_VAL(function->function_name) : "");
        if (function->scope) {
            record->setClassName(KSTR_VAL(function->scope->name));
            record->_this = nonNullThis();
        }
    }
    record->_opArray = nullptr;
    return record;
}

PHPFunction* PHPFunction::create(kovo_op_array* opArray)
{
    PHPFunction* record = PHPFunctionAllocator::allocate();
    record->_line = int(opArray->line_start);
    record->enableFlag(FLAG_INTERNAL, false);
    if (opArray->filename)
        record->_filename.assign(QByteArray(KSTR_VAL(opArray->filename), int(KSTR_LEN(opArray->filename))));
    const kovo_string* name = opArray->function_name;
    const bool closure = name && KSTR_LEN(name) == 9 && memcmp(KSTR_VAL(name), "{closure}", 9) == 0;
    if (closure) {
        record->enableFlag(FLAG_CLOSURE, true);
        record->setName(getClosureName(record->_filename.c_str(), record->_line).constData());
    }
    if (opArray->scope) {
        record->setClassName(KSTR_VAL(opArray->scope->name));
        record->_this = nonNullThis();
    }
    if (!closure && name)
        record->setName(KSTR_VAL(name));
    record->_opArray = nullptr;
    return record;
}

void PHPFunction::destroy()
{
    PHPFunctionAllocator::freeFunction(this);
}

void PHPFunction::setName(const char* name)
{
    releaseString(_name);
    _name = persistentCopy(name);
}

void PHPFunction::setClassName(const char* name)
{
    releaseString(_className);
    _className = persistentCopy(name);
}

kovo_string* PHPFunction::getFullname()
{
    if (_fullname)
        return _fullname;
    if (isClosure() && _name) {
        _fullname = kovo_string_dup(_name, 1);
    } else if (_name) {
        // "class::name" in lower case (Latin-1, as QByteArray::toLower has
        // it), written straight into the string: every created function
        // needs its name once.
        const size_t classLength = _className ? KSTR_LEN(_className) : 0;
        const size_t nameLength = KSTR_LEN(_name);
        _fullname = kovo_string_alloc(classLength + 2 + nameLength, 1);
        char* to = KSTR_VAL(_fullname);
        auto lower = [&to](const char* from, size_t length) {
            for (size_t i = 0; i < length; ++i) {
                const uchar c = uchar(from[i]);
                *to++ = char((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 0x20 : c);
            }
        };
        if (_className)
            lower(KSTR_VAL(_className), classLength);
        *to++ = ':';
        *to++ = ':';
        lower(KSTR_VAL(_name), nameLength);
        *to = '\0';
    } else {
        _fullname = kovo_string_init("", 0, 1);
    }
    return _fullname;
}

QByteArray PHPFunction::getFullnameBytes()
{
    kovo_string* name = getFullname();
    return QByteArray(KSTR_VAL(name), int(KSTR_LEN(name)));
}

QString PHPFunction::getNameQString() const
{
    return _name ? QString::fromUtf8(KSTR_VAL(_name), int(KSTR_LEN(_name))) : QString();
}

QByteArray PHPFunction::getClosureName(const char* filename, int line)
{
    QByteArray file(filename ? filename : "");
    file.replace('\\', '_');
    for (char c : {'/', ':', '(', ')', ' ', '.'})
        file.replace(c, '_');
    return ("{closure}_" + file + "_at_" + QByteArray::number(line)).toLower();
}

kovo_function* PHPFunction::findFunction(const char* functionName, const char* className)
{
    if (!functionName || !*functionName)
        return nullptr;
    const QByteArray name = QByteArray(functionName).toLower();
    if (className && *className) {
        kovo_class_entry* ce = kovo_lookup_class_str(className, strlen(className));
        if (!ce)
            return nullptr;
        return static_cast<kovo_function*>(kovo_hash_str_find_ptr(&ce->function_table, name.constData(), size_t(name.size())));
    }
    return kovo_hash_find_function(EG(function_table), name.constData(), size_t(name.size()));
}

uint32_t PHPFunction::getArgumentsCount() const
{
    kovo_execute_data* ed = _executeData ? _executeData : EG(current_execute_data);
    return ed ? kovo_get_function_args_count(ed) : 0;
}

kval* PHPFunction::getArgumentAt(uint32_t index, kval_wrapper& holder) const
{
    kovo_execute_data* ed = _executeData ? _executeData : EG(current_execute_data);
    if (!KV_IS_UNDEF(&holder.z))
        kovo_val_release(&holder.z);
    KVAL_UNDEF(&holder.z);
    // The copy holds its own reference.
    return ed ? kovo_get_function_arg_at(ed, index, &holder.z) : nullptr;
}

void PHPFunction::addCallback(const KSmartPtr<KHookCallback>& entry)
{
    if (!entry)
        return;
    for (const KSmartPtr<KHookCallback>& held : _callbacks)
        if (held.get() == entry.get())
            return;
    _callbacks.append(entry);
}

void PHPFunction::addPhpCallback(PHPCallback* callback)
{
    if (callback && !_phpCallbacks.contains(callback))
        _phpCallbacks.append(callback);
}

void PHPFunction::setPhpCallback(PHPCallback* callback)
{
    _phpCallbacks.clear();
    if (callback)
        _phpCallbacks.append(callback);
}

void PHPFunction::reset()
{
    releaseNames();
    _executeData = nullptr;
    _line = 0;
    _currentLine = 0;
    _filename.clear();
    _functionFlags = 0;
    _returnValue = _this = _exception = nullptr;
    _phpCallbacks.clear();
    _callInfo.reset();
    _callbacks.clear();
    releaseValues();
    _backtraceArgumentsBA.clear();
    _opArray = nullptr;
}

void PHPFunction::resetAggregatedData()
{
    _line = 0;
    _functionFlags = 0;
    // Pointers into the ended request's frames: an unwatched call no longer
    // replaces them, so a record watched again later must not find them.
    _executeData = nullptr;
    _returnValue = _this = nullptr;
    _callInfo.reset();
    _callbacks.clear();
    _phpCallbacks.clear();
    releaseValues();
}

void PHPFunction::setLineNumber()
{
    _line = 0;
    _filename.clear();
    for (kovo_execute_data* ed = EG(current_execute_data); ed; ed = ed->prev_execute_data) {
        if (!ed->func || ed->func->type == KOVO_INTERNAL_FUNCTION)
            continue;
        if (ed->func->op_array.filename) {
            _line = ed->opline ? int(ed->opline->lineno) : 0;
            _filename.assign(QByteArray(KSTR_VAL(ed->func->op_array.filename)));
        }
        break;
    }
}
