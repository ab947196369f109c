#include "KDeplTaskDescriptor.h"

const QByteArray KDeplTaskDescriptor::ACTIVE("ACTIVE");
const QByteArray KDeplTaskDescriptor::PENDING("PENDING");
