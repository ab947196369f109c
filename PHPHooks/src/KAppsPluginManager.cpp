#include "KAppsPluginManager.h"

bool KAppsPluginManager::disabled = false;
int KAppsPluginManager::_resourceID = -1;
KAppsPluginManager* KAppsPluginManager::s_instance = nullptr;

void KAppsPluginManager::initialize(KDebug::StreamId log)
{
    if (!s_instance)
        s_instance = new KAppsPluginManager(log);
}

void KAppsPluginManager::shutdown()
{
    delete s_instance;
    s_instance = nullptr;
}
