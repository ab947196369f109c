#include "KDTempResource.h"

#include "KDCommon.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

KDTempResource::~KDTempResource()
{
    if (_path.isEmpty() || !_remove)
        return;
    const QFileInfo info(_path);
    if (info.isFile() && !info.isSymLink())
        QFile::remove(_path);
    else
        kdRemoveDir(_path);
}
