#include "KStatisticsMessage.h"

#include <cstring>

KStatisticsMessage::KStatisticsMessage(Type_t messageType)
    : KMessageBase(messageType), _timestamp(0), _dbId(-1), _appId(-1), _nodeId(0), _counterType(-1), _counterValue(0)
{
}

KStatisticsMessage::~KStatisticsMessage() = default;

void KStatisticsMessage::setKey(const char* data, int size)
{
    if (!data) {
        _key = QByteArray();
        return;
    }
    _key.resize(size);
    if (size > 0)
        std::memcpy(_key.data(), data, size_t(size));
}
