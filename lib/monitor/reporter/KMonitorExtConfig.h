#ifndef KMONITOREXTCONFIG_H
#define KMONITOREXTCONFIG_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <ctime>

/// What the monitor extension's manager is built from: the resolved events
/// transport, the per-URL statistics' shared-memory size and request
/// lifetime, the ini files the process opened and the names of its shared
/// objects. Built once at module start-up.
class KMonitorExtConfig
{
public:
    /// `networkClientParameter` is a transport URI or a socket name, which
    /// becomes "<tmpDir>/monitor_<name>".
    KMonitorExtConfig(const QString& networkClientParameter, long shmSize, time_t maxRequestLifetime,
                      const QString& phpIniOpenedPath, const QString& kovoIniOpenedPath, const QString& prefix,
                      const QString& tmpDir);

    /// The fields, one DBG1 line each, on the monitor log.
    void dump() const;

    QByteArray _networkClientParameter;
    long _shmSize;
    time_t _maxRequestLifetime;
    QString _phpIniOpenedPath;
    QString _kovoIniOpenedPath;
    QString _prefix;
    QString _tmpDir;
};

#endif // KMONITOREXTCONFIG_H
