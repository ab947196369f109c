#include "OxlenExtensionManager.h"

OxlenExtensionManager* OxlenExtensionManager::s_instance = nullptr;

OxlenExtensionManager* OxlenExtensionManager::get()
{
    if (!s_instance)
        s_instance = new OxlenExtensionManager;
    return s_instance;
}

void OxlenExtensionManager::free()
{
    delete s_instance;
    s_instance = nullptr;
}
