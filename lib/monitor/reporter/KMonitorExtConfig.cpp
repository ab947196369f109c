#include "KMonitorExtConfig.h"

#include "KovoServerInfo.h"
#include "MonitorLog.h"

KMonitorExtConfig::KMonitorExtConfig(const QString& networkClientParameter, long shmSize, time_t maxRequestLifetime,
                                     const QString& phpIniOpenedPath, const QString& kovoIniOpenedPath,
                                     const QString& prefix, const QString& tmpDir)
    : _shmSize(shmSize),
      _maxRequestLifetime(maxRequestLifetime),
      _phpIniOpenedPath(phpIniOpenedPath),
      _kovoIniOpenedPath(kovoIniOpenedPath),
      _prefix(prefix),
      _tmpDir(tmpDir)
{
    _networkClientParameter =
        KovoServerInfo::getMonitorNetworkPath(networkClientParameter, _tmpDir, MON_LOG).toLocal8Bit();
    KLOG(MON_LOG, KDebug::KDBG1) << "KMonitorExtConfig->" << _networkClientParameter;
}

void KMonitorExtConfig::dump() const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "_networkClientParameter :" << _networkClientParameter;
    KLOG(MON_LOG, KDebug::KDBG1) << "_tmpDir :" << _tmpDir;
    KLOG(MON_LOG, KDebug::KDBG1) << "_shmSize :" << qint64(_shmSize);
    KLOG(MON_LOG, KDebug::KDBG1) << "_maxRequestLifetime :" << qint64(_maxRequestLifetime);
    KLOG(MON_LOG, KDebug::KDBG1) << "_phpIniOpenedPath :" << _phpIniOpenedPath;
    KLOG(MON_LOG, KDebug::KDBG1) << "_kovoIniOpenedPath :" << _kovoIniOpenedPath;
}
