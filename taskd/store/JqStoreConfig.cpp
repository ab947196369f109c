#include "JqStoreConfig.h"

JqStoreConfig* JqStoreConfig::_instance = nullptr;

JqStoreConfig* JqStoreConfig::instance()
{
    return _instance;
}

void JqStoreConfig::setInstance(JqStoreConfig* config)
{
    _instance = config;
}
