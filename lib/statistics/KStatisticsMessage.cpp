/*
 * Starts messages with database id, application id and counter type at -1, other numbers at 0.
 */
#include "KStatisticsMessage.h"

KStatisticsMessage::KStatisticsMessage(Type_t messageType)
    : KMessageBase(messageType), _timestamp(0), _dbId(-1), _appId(-1), _nodeId(0), _counterType(-1), _counterValue(0)
{
}

KStatisticsMessage::~KStatisticsMessage() = default;
