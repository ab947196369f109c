// Helpers shared by the issues module's PHP functions: reading their
// arguments, filling their arrays and reporting their failures.

#include "KMUIFunctions.h"

#include "KMonitorUIExtMgr.h"
#include "MonitorLog.h"
#include "MonitorUIGlobals.h"

#include <cstring>

KMUIDbHandler* kmUiDbHandler()
{
    return KMonitorUIExtMgr::getInstance()->uiDbHandler();
}

QByteArray kmBytesOf(const char* data, size_t length)
{
    // strnlen stops at the first NUL or at length, whichever comes first, so data needs no
    // terminator: five bytes a, b, NUL, c, d give ab.
    return QByteArray(data, static_cast<int>(strnlen(data, length)));
}

void kmAddString(kval* array, kovo_ulong key, const QByteArray& value)
{
    const QByteArray text = kmBytesOf(value.constData(), static_cast<size_t>(value.size()));
    kovo_add_index_stringl(array, key, text.constData(), static_cast<size_t>(text.size()));
}

void kmWrongParameters(const char* function)
{
    const QByteArray text = QByteArray("Wrong parameters passed to ") + function + "() function";
    kovo_error(E_WARNING, "%s", text.constData());
    KLOG(MON_LOG, KDebug::KERROR) << text;
}

void kmReportError(const QString& message, bool withException)
{
    if (withException)
        throwMonException(KM_EXCEPTION_DB_ERROR, message);
    const QByteArray text = message.toLocal8Bit();
    // The text is passed as an argument of %s, so a percent sign in a database message is printed
    // and not read as a format.
    kovo_error(E_WARNING, "%s", text.constData());
    KLOG(MON_LOG, KDebug::KERROR) << text;
}

QList<QString> kvalArrayToStringList(kval* array)
{
    QList<QString> texts;
    // The array and its elements may be PHP references, so both are dereferenced before their
    // types are tested.
    array = kovo_val_deref(array);
    if (!KV_IS_ARRAY(array))
        return texts;
    kval* element;
    // Keys are ignored and duplicates kept: [7, "x", null, 7] gives 7, x, 7.
    KOVO_HASH_FOREACH_VAL(KV_ARR(array), element) {
        element = kovo_val_deref(element);
        if (KV_IS_LONG(element))
            texts << QString::number(KV_LVAL(element));
        else if (KV_IS_STRING(element))
            texts << QString::fromUtf8(KV_STRVAL(element), static_cast<int>(KV_STRLEN(element)));
    } KOVO_HASH_FOREACH_END();
    return texts;
}
