// The backtrace half of the call record: frame records of the call stack or
// of the exception in flight, their JSON form and the text of PHP values,
// with the privacy masking applied.

#include "PHPFunction.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "PHPFunctionAllocator.h"
#include "PrivacyHandler.h"
#include "kovo_engine.h"
#include "kovo_request.h"
#include "kovo_runtime.h"

#include <cstdio>
#include <cstring>

const char* const PHPFunction::FUNC_NAME_EVAL = "eval";
const char* const PHPFunction::FUNC_NAME_INCLUDE = "include";
const char* const PHPFunction::FUNC_NAME_INCLUDE_ONCE = "include_once";
const char* const PHPFunction::FUNC_NAME_REQUIRE = "require";
const char* const PHPFunction::FUNC_NAME_REQUIRE_ONCE = "require_once";

namespace {

const int DefaultMaxFrames = 1000;

// Asked once per process, at first use.
bool isPrivacyEnabled()
{
    static const bool enabled = PrivacyHandler::instance()->isEnabled();
    return enabled;
}

// The text with the sensitive part a masking pattern finds replaced by as many "*".
QString maskedByValue(const QString& text)
{
    int position = 0, length = 0;
    if (isPrivacyEnabled() && PrivacyHandler::instance()->shouldMaskValue(text, position, length))
        return QString(text).replace(position, length, QString(length, QLatin1Char('*')));
    return text;
}

QString stringOf(const kovo_string* s)
{
    return s ? QString::fromUtf8(KSTR_VAL(s), int(KSTR_LEN(s))) : QString();
}

} // namespace

QString PHPFunction::kvalToString(const kval* value)
{
    if (!value)
        throw KException(QStringLiteral("Don't know how to conver NULL kval to String"));
    switch (KV_TYPE(value)) {
    case KOVO_IS_NULL:
        return QStringLiteral("<kovo-null>");
    case KOVO_IS_FALSE:
        return QStringLiteral("0");
    case KOVO_IS_TRUE:
        return QStringLiteral("1");
    case KOVO_IS_LONG:
        return QString::number(qint64(KV_LVAL(value)));
    case KOVO_IS_DOUBLE: {
        char buffer[64];
        snprintf(buffer, sizeof buffer, "%g", KV_DVAL(value));
        return QString::fromLatin1(buffer);
    }
    case KOVO_IS_STRING: {
        const size_t length = KV_STRLEN(value);
        if (strnlen(KV_STRVAL(value), length) != length)
            return QStringLiteral("<kovo-binary-value>");
        const QString text = length > 1024 ? QString::fromUtf8(KV_STRVAL(value), 32) + QStringLiteral("...")
                                           : QString::fromUtf8(KV_STRVAL(value), int(length));
        return maskedByValue(text);
    }
    case KOVO_IS_ARRAY: {
        QStringList parts;
        kovo_ulong index;
        kovo_string* key;
        kval* element;
        KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(value), index, key, element) {
            if (key) {
                const QString name = stringOf(key);
                const bool secret = isPrivacyEnabled() && PrivacyHandler::instance()->shouldMask(name);
                parts << name + QStringLiteral("=>")
                        + (secret ? QString::fromLatin1(PrivacyHandler::instance()->getMaskString()) : kvalToString(element));
            } else {
                parts << QString::number(quint64(index)) + QStringLiteral("=>") + kvalToString(element);
            }
        }
        KOVO_HASH_FOREACH_END();
        return parts.join(QStringLiteral(", "));
    }
    case KOVO_IS_OBJECT:
        return QStringLiteral("<kovo-object name=\"%1\">").arg(stringOf(KV_OBJCE(value)->name));
    case KOVO_IS_RESOURCE:
        return QStringLiteral("<kovo-resource>");
    case KOVO_IS_CONSTANT:
        return QStringLiteral("<kovo-constant>");
    case KOVO_IS_CONSTANT_AST:
        return QStringLiteral("<kovo-constant-ast>");
    case KOVO_IS_CALLABLE:
        return QStringLiteral("<kovo-callable>");
    default:
        return QString();
    }
}

PHPFunction* PHPFunction::createForBacktrace(kovo_execute_data* frame)
{
    kovo_function* function = frame ? frame->func : nullptr;
    PHPFunction* record;
    if (!function || function->type == KOVO_INTERNAL_FUNCTION) {
        record = create(function ? &function->internal_function : static_cast<kovo_internal_function*>(nullptr));
    } else {
        record = create(&function->op_array);
        if (isPrivacyEnabled())
            record->_opArray = &function->op_array;
    }
    if (function) {
        if (function->type != KOVO_INTERNAL_FUNCTION && frame->opline)
            record->_currentLine = int(frame->opline->lineno);
        if (function->common.function_name)
            record->setName(KSTR_VAL(function->common.function_name));
    }
    kovo_execute_data* caller = frame ? frame->prev_execute_data : nullptr;
    if (!record->_name && caller && caller->func && caller->func->type != KOVO_INTERNAL_FUNCTION && caller->opline
        && caller->opline->opcode == KOVO_INCLUDE_OR_EVAL) {
        const char* name = nullptr;
        switch (caller->opline->extended_value) {
        case KOVO_EVAL: name = FUNC_NAME_EVAL; break;
        case KOVO_INCLUDE: name = FUNC_NAME_INCLUDE; break;
        case KOVO_INCLUDE_ONCE: name = FUNC_NAME_INCLUDE_ONCE; break;
        case KOVO_REQUIRE: name = FUNC_NAME_REQUIRE; break;
        case KOVO_REQUIRE_ONCE: name = FUNC_NAME_REQUIRE_ONCE; break;
        default: break;
        }
        if (name)
            record->setName(name);
    }
    record->_line = 0;
    return record;
}

QList<PHPFunction*> PHPFunction::getCurrentCallstackFunctions(int maxFrames)
{
    QList<PHPFunction*> frames;
    kovo_execute_data* frame = EG(current_execute_data);
    if (!frame || (maxFrames < 1 && maxFrames != -1))
        return frames;
    const int limit = maxFrames == -1 ? DefaultMaxFrames : maxFrames;
    while (frame && frames.size() < limit) {
        PHPFunction* record = createForBacktrace(frame);
        kovo_get_function_args(frame, &record->_backtraceArguments);
        frames.append(record);
        frame = frame->prev_execute_data;
        if (!frame)
            record->setName("{main}");
    }
    return frames;
}

PHPFunction* PHPFunction::createFromFrameArray(kval* frame)
{
    PHPFunction* record = PHPFunctionAllocator::allocate();
    kovo_hash_table* ht = KV_ARR(frame);
    const kval* cls = kovo_hash_str_find(ht, "class", 5);
    const kval* name = kovo_hash_str_find(ht, "function", 8);
    const kval* file = kovo_hash_str_find(ht, "file", 4);
    const kval* line = kovo_hash_str_find(ht, "line", 4);
    if (cls && KV_IS_STRING(cls))
        record->_className = kovo_string_copy(KV_STR(cls));
    if (name && KV_IS_STRING(name))
        record->_name = kovo_string_copy(KV_STR(name));
    if (line && KV_IS_LONG(line))
        record->_line = record->_currentLine = int(KV_LVAL(line));
    if (file && KV_IS_STRING(file))
        record->_filename.assign(QByteArray(KV_STRVAL(file), int(KV_STRLEN(file))));
    const kval* args = kovo_hash_str_find(ht, "args", 4);
    if (args && KV_IS_ARRAY(args)) {
        kval* element;
        KOVO_HASH_FOREACH_VAL(KV_ARR(args), element) {
            record->_backtraceArgumentsBA.append(kvalToString(element).toLocal8Bit());
        }
        KOVO_HASH_FOREACH_END();
    }
    return record;
}

QList<PHPFunction*> PHPFunction::getCallstackFunctionsFromActiveException(int maxFrames)
{
    QList<PHPFunction*> frames;
    if (!EG(exception))
        return frames;
    kval trace;
    KVAL_UNDEF(&trace);
    kovo_get_backtrace_from_exception(&trace, maxFrames < 0 ? -1 : maxFrames);
    if (!KV_IS_ARRAY(&trace)) {
        if (!KV_IS_UNDEF(&trace))
            kovo_val_release(&trace);
        return frames;
    }
    kval* frame;
    KOVO_HASH_FOREACH_VAL(KV_ARR(&trace), frame) {
        if (KV_IS_ARRAY(frame))
            frames.append(createFromFrameArray(frame));
    }
    KOVO_HASH_FOREACH_END();
    kovo_val_release(&trace);
    return frames;
}

KJSONElement PHPFunction::toJSON()
{
    KJSONElement object = KJSONElement::createObject(QString());
    object.append(QStringLiteral("name"), stringOf(_name));
    object.append(QStringLiteral("scope"), stringOf(_className));
    object.append(QStringLiteral("file"), QString::fromUtf8(_filename.c_str() ? _filename.c_str() : ""));
    object.append(QStringLiteral("line"), _line);
    object.append(QStringLiteral("cline"), _currentLine);

    PrivacyHandler* privacy = PrivacyHandler::instance();
    bool maskedFunction = false;
    if (privacy->isEnabled() && _name) {
        QByteArray name(KSTR_VAL(_name));
        if (_className)
            name = QByteArray(KSTR_VAL(_className)) + QByteArray("::") + name;
        maskedFunction = privacy->isBlackListFunction(name);
    }
    const QString mask = QString::fromLatin1(privacy->getMaskString());
    KJSONElement args = KJSONElement::createArray(QStringLiteral("args"));
    if (KV_IS_ARRAY(&_backtraceArguments)) {
        const kovo_arg_info* info = _opArray ? static_cast<const kovo_arg_info*>(_opArray->arg_info) : nullptr;
        const uint32_t declared = _opArray ? _opArray->num_args : 0;
        uint32_t i = 0;
        kval* element;
        KOVO_HASH_FOREACH_VAL(KV_ARR(&_backtraceArguments), element) {
            QString text;
            if (maskedFunction) {
                text = mask;
            } else if (isPrivacyEnabled() && info && i < declared && info[i].name
                       && privacy->shouldMask(stringOf(info[i].name))) {
                text = mask;
            } else if (isPrivacyEnabled() && KV_IS_STRING(element)) {
                const QString value = QString::fromUtf8(KV_STRVAL(element), int(strnlen(KV_STRVAL(element), KV_STRLEN(element))));
                int position = 0, length = 0;
                text = privacy->shouldMaskValue(value, position, length)
                    ? QString(value).replace(position, length, QString(length, QLatin1Char('*')))
                    : kvalToString(element);
            } else {
                text = kvalToString(element);
            }
            args.arrayAppend(text);
            ++i;
        }
        KOVO_HASH_FOREACH_END();
    } else {
        for (const QByteArray& text : qAsConst(_backtraceArgumentsBA)) {
            if (maskedFunction)
                args.arrayAppendNull();
            else
                args.arrayAppend(QString::fromLocal8Bit(text));
        }
    }
    object.append(args);
    if (_returnValue)
        object.append(QStringLiteral("ret"), kvalToString(_returnValue));
    else
        object.appendNull(QStringLiteral("ret"));
    return object;
}

namespace {

QString framesToJson(const QList<PHPFunction*>& frames)
{
    KJSONRoot root(KJSONElement::Array);
    KJSONElement array = root.toElement();
    for (PHPFunction* frame : frames) {
        try {
            array.arrayAppend(frame->toJSON());
        } catch (...) {
            for (PHPFunction* f : frames)
                f->destroy();
            throw;
        }
    }
    for (PHPFunction* frame : frames)
        frame->destroy();
    return array.format(false);
}

} // namespace

QString PHPFunction::getBacktrace(int maxFrames)
{
    return framesToJson(getCurrentCallstackFunctions(maxFrames));
}

QString PHPFunction::getBacktraceFromActiveException(int maxFrames)
{
    return framesToJson(getCallstackFunctionsFromActiveException(maxFrames));
}

void PHPFunction::getCurrentFileLine(QString& file, int& line)
{
    line = -1;
    file.clear();
    kovo_execute_data* frame = EG(current_execute_data);
    if (!frame || !frame->func || frame->func->type == KOVO_INTERNAL_FUNCTION)
        return;
    if (const kovo_string* name = frame->func->op_array.filename)
        file = QString::fromUtf8(KSTR_VAL(name), int(strnlen(KSTR_VAL(name), KSTR_LEN(name))));
    if (frame->opline)
        line = int(frame->opline->lineno);
}
