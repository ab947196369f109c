#include "KDDeploymentManager.h"

KDDeploymentManager* KDDeploymentManager::instance()
{
    static KDDeploymentManager* manager = new KDDeploymentManager;
    return manager;
}

void KDDeploymentManager::initialize(KDConfig* config)
{
    _config = config;
}

void KDDeploymentManager::deleteLibsData(KDbConnectionPtr) {}

void KDDeploymentManager::restoreDefaultLibrariesKpks() {}
