#include "KJSONRoot.h"

#include "KException.h"

#include <cjson/cJSON.h>

KJSONRoot::KJSONRoot(int type)
    : _json(type == KJSONElement::Array ? cJSON_CreateArray() : cJSON_CreateObject())
{
}

KJSONRoot::KJSONRoot(const QString& text)
    : _json(nullptr)
{
    parse(text.toUtf8());
}

KJSONRoot::KJSONRoot(const QByteArray& bytes)
    : _json(nullptr)
{
    parse(bytes);
}

KJSONRoot::~KJSONRoot()
{
    destruct();
}

KJSONRoot& KJSONRoot::operator=(const QString& text)
{
    parse(text.toUtf8());
    return *this;
}

KJSONRoot& KJSONRoot::operator=(const QByteArray& bytes)
{
    parse(bytes);
    return *this;
}

void KJSONRoot::parse(const QByteArray& bytes)
{
    destruct();
    // Read as a C string: the first JSON value counts, anything after it is ignored.
    _json = cJSON_Parse(bytes.constData());
}

void KJSONRoot::clear()
{
    const bool wasArray = _json && cJSON_IsArray(_json);
    destruct();
    _json = wasArray ? cJSON_CreateArray() : cJSON_CreateObject();
}

KJSONElement KJSONRoot::toElement() const
{
    if (!_json)
        throw KException("NULL json pointer!");
    return KJSONElement(_json);
}

void KJSONRoot::destruct()
{
    if (_json) {
        cJSON_Delete(_json);
        _json = nullptr;
    }
}
