#ifndef WEBSERVERSUNDERTEST_H
#define WEBSERVERSUNDERTEST_H

// The machine's real Apache and nginx, each on a configuration of its own
// under a temporary directory that includes an installation's sites.d; the
// system's configuration is never read.
#include "TestFiles.h"

#include <QtCore/QFile>
#include <QtCore/QString>

namespace WebServersUnderTest
{
inline const QString& apacheCtl()
{
    static const QString path = QStringLiteral("/usr/sbin/apache2ctl");
    return path;
}

inline const QString& nginx()
{
    static const QString path = QStringLiteral("/usr/sbin/nginx");
    return path;
}

inline QString writeScript(const QString& path, const QByteArray& body)
{
    TestFiles::write(path, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

/// Lays out an Apache configuration in `dir` that listens on 127.0.0.1:`port`
/// and includes `sited`/*.conf (plus `extraModules` lines); returns a control
/// program that runs the system's apache2ctl on it.
inline QString apache(const QString& dir, const QString& sited, int port, const QByteArray& extraModules = QByteArray())
{
    const QByteArray d = dir.toUtf8();
    TestFiles::write(dir + QStringLiteral("/conf/envvars"),
                     "export APACHE_RUN_DIR=" + d + "\nexport APACHE_LOCK_DIR=" + d + "\nexport APACHE_LOG_DIR=" + d +
                         "\nexport APACHE_PID_FILE=" + d + "/apache.pid\nexport APACHE_RUN_USER=nobody\n"
                                                           "export APACHE_RUN_GROUP=nogroup\n");
    TestFiles::write(dir + QStringLiteral("/conf/apache2.conf"),
                     "ServerRoot " + d + "\nLoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so\n" +
                         extraModules + "ServerName localhost\nPidFile " + d + "/apache.pid\nErrorLog " + d +
                         "/error.log\nListen 127.0.0.1:" + QByteArray::number(port) + "\nIncludeOptional " +
                         sited.toUtf8() + "/*.conf\n");
    return writeScript(dir + QStringLiteral("/apachectl"),
                       "APACHE_CONFDIR='" + d + "/conf' exec " + apacheCtl().toUtf8() + " \"$@\"\n");
}

/// An nginx configuration in `dir` including `sited`/*.conf, and a wrapper
/// that runs the system's nginx on it.
inline QString nginxWrapper(const QString& dir, const QString& sited)
{
    const QByteArray d = dir.toUtf8();
    TestFiles::write(dir + QStringLiteral("/logs/.keep"), "");
    TestFiles::write(dir + QStringLiteral("/nginx.conf"),
                     "pid " + d + "/nginx.pid;\nerror_log " + d + "/logs/error.log;\nevents {}\nhttp {\n"
                     "    access_log off;\n    include " + sited.toUtf8() + "/*.conf;\n}\n");
    return writeScript(dir + QStringLiteral("/nginx"),
                       "exec " + nginx().toUtf8() + " -p '" + d + "' -c '" + d + "/nginx.conf' \"$@\"\n");
}
} // namespace WebServersUnderTest

#endif // WEBSERVERSUNDERTEST_H
