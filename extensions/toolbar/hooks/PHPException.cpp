#include "PHPException.h"

#include "kovo_object.h"
#include "kovo_string.h"

#include <ctime>

PHPException::PHPException(kval* exception) : _createdAt(qint64(time(nullptr)))
{
    if (exception && KV_IS_OBJECT(exception))
        initialize(KV_OBJ(exception));
}

PHPException::PHPException(kovo_object* object) : _createdAt(qint64(time(nullptr)))
{
    if (object)
        initialize(object);
}

PHPException::~PHPException()
{
    if (_classType)
        kovo_string_release(_classType);
}

void PHPException::initialize(kovo_object* object)
{
    if (!object || !object->ce)
        return;
    kval holder;
    KVAL_OBJ(&holder, object);
    kval rv;
    kval* message = kovo_read_property(object->ce, &holder, "message", 7, 1, &rv);
    if (message && KV_IS_STRING(message))
        _errorMessage = QByteArray(KV_STRVAL(message), int(KV_STRLEN(message)));
    kval* code = kovo_read_property(object->ce, &holder, "code", 4, 1, &rv);
    if (code && KV_IS_STRING(code))
        _errorCode = QByteArray(KV_STRVAL(code), int(KV_STRLEN(code)));
    else if (code && KV_IS_LONG(code))
        _errorCode = QByteArray::number(qint32(quint32(quint64(KV_LVAL(code)) & 0xffffffffu)));
    if (_classType)
        kovo_string_release(_classType);
    _classType = kovo_string_dup(object->ce->name, 1);
}

const char* PHPException::getClassType() const
{
    return _classType ? KSTR_VAL(_classType) : "";
}
