#include "KDeplPluginStatus.h"

const QByteArray KDeplPluginStatus::UPLOADING("UPLOADING");
const QByteArray KDeplPluginStatus::UPLOADING_ERROR("UPLOADING_ERROR");
const QByteArray KDeplPluginStatus::STAGING("STAGING");
const QByteArray KDeplPluginStatus::STAGING_ERROR("STAGING_ERROR");
const QByteArray KDeplPluginStatus::STAGED("STAGED");
const QByteArray KDeplPluginStatus::UNSTAGED("UNSTAGED");
const QByteArray KDeplPluginStatus::UNSTAGING("UNSTAGING");
const QByteArray KDeplPluginStatus::UNSTAGING_ERROR("UNSTAGING_ERROR");
const QByteArray KDeplPluginStatus::WAITING_FOR_DEPLOY("WAITING_FOR_DEPLOY");
const QByteArray KDeplPluginStatus::WAITING_FOR_REMOVE("WAITING_FOR_REMOVE");
const QByteArray KDeplPluginStatus::WAITING_FOR_REDEPLOY("WAITING_FOR_REDEPLOY");
const QByteArray KDeplPluginStatus::WAITING_FOR_UPGRADE("WAITING_FOR_UPGRADE");
const QByteArray KDeplPluginStatus::DISABLED("DISABLED");
