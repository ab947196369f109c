#include "KDeplLibStatus.h"

const QByteArray KDeplLibStatus::UPLOADING("UPLOADING");
const QByteArray KDeplLibStatus::UPLOADING_ERROR("UPLOADING_ERROR");
const QByteArray KDeplLibStatus::STAGING("STAGING");
const QByteArray KDeplLibStatus::STAGING_ERROR("STAGING_ERROR");
const QByteArray KDeplLibStatus::STAGED("STAGED");
const QByteArray KDeplLibStatus::ACTIVE("ACTIVE");
const QByteArray KDeplLibStatus::UNSTAGING("UNSTAGING");
const QByteArray KDeplLibStatus::UNSTAGING_ERROR("UNSTAGING_ERROR");
const QByteArray KDeplLibStatus::WAITING_FOR_DEPLOY("WAITING_FOR_DEPLOY");
const QByteArray KDeplLibStatus::WAITING_FOR_REMOVE("WAITING_FOR_REMOVE");
const QByteArray KDeplLibStatus::WAITING_FOR_REDEPLOY("WAITING_FOR_REDEPLOY");
const QByteArray KDeplLibStatus::INTEGRATION_CANDIDATE("INTEGRATION_CANDIDATE");
