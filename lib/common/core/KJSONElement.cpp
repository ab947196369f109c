#include "KJSONElement.h"

#include "KException.h"

#include <cjson/cJSON.h>

#include <climits>
#include <cmath>
#include <cstdlib>

namespace
{
// Text goes into the tree and comes out of it as UTF-8, the only encoding a
// JSON text may have: whatever the process locale, what is stored reads back.
QByteArray toJsonBytes(const QString& text)
{
    return text.toUtf8();
}

QString fromJsonBytes(const char* bytes)
{
    return bytes ? QString::fromUtf8(bytes) : QString();
}

int typeOf(const cJSON* node)
{
    switch (node->type & 0xFF) {
    case cJSON_False: return KJSONElement::False;
    case cJSON_True: return KJSONElement::True;
    case cJSON_NULL: return KJSONElement::Null;
    case cJSON_Number: return KJSONElement::Number;
    case cJSON_String: return KJSONElement::String;
    case cJSON_Array: return KJSONElement::Array;
    case cJSON_Object: return KJSONElement::Object;
    default: return KJSONElement::NoNode;
    }
}

bool asciiEqualNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z')
            ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z')
            cb += 'a' - 'A';
        if (ca != cb)
            return false;
        if (ca == 0)
            return true;
    }
}

// A number member keeps whole numbers only: the fraction is dropped toward zero.
int wholeNumber(const QVariant& value)
{
    if (value.userType() != QMetaType::Double && value.userType() != QMetaType::Float)
        return value.toInt();
    const double d = value.toDouble();
    if (std::isnan(d))
        return 0;
    if (d >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (d <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(d);
}

void addMember(cJSON* object, const QString& name, cJSON* item)
{
    if (!cJSON_AddItemToObject(object, toJsonBytes(name).constData(), item))
        cJSON_Delete(item);
}

void addItem(cJSON* array, cJSON* item)
{
    if (!cJSON_AddItemToArray(array, item))
        cJSON_Delete(item);
}
} // namespace

KJSONElement::KJSONElement(cJSON* node)
    : _json(node), _type(NoNode), _walker(nullptr)
{
    if (!node)
        return;
    _type = typeOf(node);
    _name = fromJsonBytes(node->string);
    switch (_type) {
    case False: _value = QVariant(false); break;
    case True: _value = QVariant(true); break;
    case Number: _value = QVariant(node->valuedouble); break;
    case String: _value = QVariant(fromJsonBytes(node->valuestring)); break;
    default: break;
    }
}

KJSONElement::KJSONElement(const QString& name, const QVariant& value, int type)
    : _json(nullptr), _type(type), _name(name), _value(value), _walker(nullptr)
{
}

KJSONElement::~KJSONElement() = default;

KJSONElement KJSONElement::createObject(const QString& name)
{
    KJSONElement e(cJSON_CreateObject());
    e._name = name;
    return e;
}

KJSONElement KJSONElement::createArray(const QString& name)
{
    KJSONElement e(cJSON_CreateArray());
    e._name = name;
    return e;
}

cJSON* KJSONElement::node() const
{
    if (!_json)
        throw KException("NULL json pointer!");
    return _json;
}

bool KJSONElement::isNull() const
{
    node();
    return _type == Null;
}

bool KJSONElement::isBool() const
{
    node();
    return _type == False || _type == True;
}

bool KJSONElement::isArray() const
{
    node();
    return _type == Array;
}

bool KJSONElement::isString() const
{
    node();
    return _type == String;
}

bool KJSONElement::isEmpty() const
{
    return node()->child == nullptr;
}

bool KJSONElement::toBool() const
{
    switch (typeOf(node())) {
    case True: return true;
    case False: return false;
    default: throw KException("Element is not of  type bool");
    }
}

int KJSONElement::toInt() const
{
    if (typeOf(node()) != Number)
        throw KException("Element is not of  type number");
    return _json->valueint;
}

double KJSONElement::toDouble() const
{
    if (typeOf(node()) != Number)
        throw KException("Element is not of  type number");
    return _json->valuedouble;
}

QString KJSONElement::toString() const
{
    if (typeOf(node()) != String)
        throw KException(QStringLiteral("Element %1 is not of  type string").arg(objectName()));
    return fromJsonBytes(_json->valuestring);
}

QStringList KJSONElement::toStringList() const
{
    if (typeOf(node()) != Array)
        throw KException(QStringLiteral("Element %1 is not of  type Array").arg(objectName()));
    QStringList list;
    for (cJSON* item = _json->child; item; item = item->next)
        list.append(KJSONElement(item).toString());
    return list;
}

cJSON* KJSONElement::findMember(const QString& name) const
{
    const QByteArray wanted = toJsonBytes(name);
    for (cJSON* child = node()->child; child; child = child->next) {
        if (child->string && asciiEqualNoCase(child->string, wanted.constData()))
            return child;
    }
    return nullptr;
}

KJSONElement KJSONElement::namedObject(const QString& name) const
{
    cJSON* member = findMember(name);
    if (!member)
        throw KException(QStringLiteral("Could not find named object '%1'").arg(name));
    return KJSONElement(member);
}

bool KJSONElement::hasObject(const QString& name) const
{
    return findMember(name) != nullptr;
}

KJSONElement KJSONElement::arrayItem(int index) const
{
    if (typeOf(node()) != Array)
        throw KException("Element is not of type array!");
    if (index < 0 || index >= cJSON_GetArraySize(_json))
        throw KException("JSON Index out of bounds!");
    return KJSONElement(cJSON_GetArrayItem(_json, index));
}

int KJSONElement::arraySize() const
{
    if (typeOf(node()) != Array)
        throw KException("Element is not of type array!");
    return cJSON_GetArraySize(_json);
}

QString KJSONElement::objectName() const
{
    const char* name = node()->string;
    return name ? QString::fromUtf8(name) : QStringLiteral("");
}

KJSONElement KJSONElement::firstChild()
{
    _walker = node()->child;
    return KJSONElement(_walker);
}

KJSONElement KJSONElement::nextChild()
{
    if (_walker)
        _walker = _walker->next;
    return KJSONElement(_walker);
}

cJSON* KJSONElement::makeNode(const KJSONElement& e, bool wholeNumbers) const
{
    switch (e._type) {
    case False: return cJSON_CreateFalse();
    case True: return cJSON_CreateTrue();
    case Null: return cJSON_CreateNull();
    case Number:
        return cJSON_CreateNumber(wholeNumbers ? static_cast<double>(wholeNumber(e._value)) : e._value.toDouble());
    case String: return cJSON_CreateString(toJsonBytes(e._value.toString()).constData());
    default: return nullptr;
    }
}

KJSONElement& KJSONElement::append(const KJSONElement& e)
{
    cJSON* self = node();
    if (e._type == Array || e._type == Object) {
        if (e._json)
            cJSON_AddItemToObject(self, toJsonBytes(e._name).constData(), e._json);
        return *this;
    }
    if (cJSON* item = makeNode(e, true))
        addMember(self, e._name, item);
    return *this;
}

KJSONElement& KJSONElement::arrayAppend(const KJSONElement& e)
{
    cJSON* self = node();
    if (e._type == Array || e._type == Object) {
        if (e._json)
            cJSON_AddItemToArray(self, e._json);
        return *this;
    }
    if (cJSON* item = makeNode(e, false))
        addItem(self, item);
    return *this;
}

KJSONElement& KJSONElement::append(const QString& name, const QStringList& list)
{
    node();
    KJSONElement array = createArray(name);
    for (const QString& text : list)
        array.arrayAppend(text);
    return append(array);
}

KJSONElement& KJSONElement::appendNumber(const QString& name, double value)
{
    // The node check comes first: it throws, and a number made before it
    // would be lost.
    cJSON* self = node();
    addMember(self, name, cJSON_CreateNumber(value));
    return *this;
}

KJSONElement& KJSONElement::append(const QString& name, int value)
{
    return appendNumber(name, static_cast<double>(value));
}

KJSONElement& KJSONElement::append(const QString& name, long value)
{
    return appendNumber(name, static_cast<double>(value));
}

KJSONElement& KJSONElement::append(const QString& name, unsigned long value)
{
    return appendNumber(name, static_cast<double>(value));
}

KJSONElement& KJSONElement::append(const QString& name, const QString& value)
{
    return append(KJSONElement(name, value, String));
}

KJSONElement& KJSONElement::append(const QString& name, const char* value)
{
    return append(name, QString::fromUtf8(value ? value : ""));
}

KJSONElement& KJSONElement::arrayAppend(const QString& value)
{
    return arrayAppend(KJSONElement(QString(), value, String));
}

KJSONElement& KJSONElement::arrayAppend(int value)
{
    return arrayAppend(KJSONElement(QString(), value, Number));
}

KJSONElement& KJSONElement::appendNull(const QString& name)
{
    cJSON* self = node();
    if (typeOf(self) == Array)
        addItem(self, cJSON_CreateNull());
    else
        addMember(self, name, cJSON_CreateNull());
    return *this;
}

KJSONElement& KJSONElement::arrayAppendNull()
{
    cJSON* self = node();
    if (typeOf(self) != Array)
        throw KException("Can not array append NULL to non array element");
    addItem(self, cJSON_CreateNull());
    return *this;
}

QString KJSONElement::format(bool formatted) const
{
    char* text = formatRaw(formatted);
    const QString result = QString::fromUtf8(text);
    std::free(text);
    return result;
}

char* KJSONElement::formatRaw(bool formatted) const
{
    cJSON* self = node();
    return formatted ? cJSON_Print(self) : cJSON_PrintUnformatted(self);
}
