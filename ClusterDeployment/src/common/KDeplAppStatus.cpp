#include "KDeplAppStatus.h"

const QByteArray KDeplAppStatus::UPLOADING("UPLOADING");
const QByteArray KDeplAppStatus::UPLOADING_ERROR("UPLOADING_ERROR");
const QByteArray KDeplAppStatus::STAGING("STAGING");
const QByteArray KDeplAppStatus::STAGING_ERROR("STAGING_ERROR");
const QByteArray KDeplAppStatus::ACTIVATING("ACTIVATING");
const QByteArray KDeplAppStatus::ACTIVE("ACTIVE");
const QByteArray KDeplAppStatus::ACTIVATING_ERROR("ACTIVATING_ERROR");
const QByteArray KDeplAppStatus::DEACTIVATING("DEACTIVATING");
const QByteArray KDeplAppStatus::DEACTIVATING_ERROR("DEACTIVATING_ERROR");
const QByteArray KDeplAppStatus::UNSTAGING("UNSTAGING");
const QByteArray KDeplAppStatus::UNSTAGING_ERROR("UNSTAGING_ERROR");
const QByteArray KDeplAppStatus::WAITING_FOR_DEPLOY("WAITING_FOR_DEPLOY");
const QByteArray KDeplAppStatus::WAITING_FOR_REMOVE("WAITING_FOR_REMOVE");
const QByteArray KDeplAppStatus::WAITING_FOR_REDEPLOY("WAITING_FOR_REDEPLOY");
const QByteArray KDeplAppStatus::WAITING_FOR_UPGRADE("WAITING_FOR_UPGRADE");
const QByteArray KDeplAppStatus::WAITING_FOR_ROLLBACK("WAITING_FOR_ROLLBACK");
const QByteArray KDeplAppStatus::INTEGRATION_CANDIDATE("INTEGRATION_CANDIDATE");
const QByteArray KDeplAppStatus::HEALTH_OK("HEALTH_OK");
const QByteArray KDeplAppStatus::HEALTH_ERROR("HEALTH_ERROR");
const QByteArray KDeplAppStatus::HEALTH_UNKNOWN("HEALTH_UNKNOWN");
