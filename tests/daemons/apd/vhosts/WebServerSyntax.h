/*
 * Builds throwaway Apache and nginx main configurations and has each server's own binary check the
 * virtual-host files they include. The two check functions write a config under the given prefix,
 * pass it to the shared process runner and need both exit code 0 and the server's success text.
 * The two default-host functions only return text; a caller has to store it as a "*.conf" directly
 * in the virtual-hosts directory for a check to take it in.
 */
#ifndef WEBSERVERSYNTAX_H
#define WEBSERVERSYNTAX_H

#include "TestApache.h"
#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QString>

/// The web servers' own configuration tests, run on a minimal main
/// configuration under a temporary prefix that takes in every "*.conf" of
/// a virtual-hosts directory; never the system's own configuration.
namespace WebServerSyntax
{
/// Runs a program with a bounded wait; its exit code, or -1 when it did not end.
inline int run(const QString& program, const QStringList& arguments, QString& output,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ended = process.waitForFinished(60000);
    // Read before the kill, so a run that timed out still hands back what it printed until then;
    // stderr is merged in.
    output = QString::fromLocal8Bit(process.readAll());
    // Also reached when the program could not be started: waitForFinished() returns false then
    // too, and the kill does nothing.
    if (!ended) {
        process.kill();
        process.waitForFinished(10000);
        return -1;
    }
    // After a crash exitCode() means nothing, so a crash counts as -1 as well.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

/// The default virtual host of the Apache tests: takes in the default
/// server's alias directory.
inline QByteArray apacheDefaultVhost(const QString& vhostsDir, const QString& docroot)
{
    // The main configuration's "*.conf" pattern does not descend into subdirectories, so the files
    // in http/__default__/0 are read only through this include, inside the host's context.
    return QStringLiteral("<VirtualHost *:80>\n    DocumentRoot \"%1\"\n    IncludeOptional "
                          "\"%2/http/__default__/0/*.conf\"\n</VirtualHost>\n")
        .arg(docroot, vhostsDir)
        .toUtf8();
}

inline QByteArray nginxDefaultVhost(const QString& vhostsDir, const QString& docroot)
{
    return QStringLiteral("server {\n    listen 127.0.0.1:80;\n    server_name _;\n    root \"%1\";\n    include "
                          "\"%2/http/__default__/0/*.conf\";\n}\n")
        .arg(docroot, vhostsDir)
        .toUtf8();
}

/// `apache2ctl -t` over `vhostsDir`; true with "Syntax OK".
inline bool apacheOk(const QString& prefix, const QString& vhostsDir, QString& output)
{
    const QString modules = QStringLiteral("/usr/lib/apache2/modules");
    // Also creates the prefix itself, which has to exist before the configuration is written into
    // it.
    QDir().mkpath(prefix + QStringLiteral("/docroot"));
    const QString config = prefix + QStringLiteral("/httpd.conf");
    // Only these modules are loaded: a virtual host using a directive of another loadable module
    // fails the check unless an IfModule guards it.
    TestFiles::write(config, QStringLiteral("ServerRoot \"%1\"\nDefaultRuntimeDir \"%1\"\nPidFile \"%1/httpd.pid\"\n"
                                            "ErrorLog \"%1/error.log\"\nMutex file:%1 default\nServerName localhost\n"
                                            "Listen 127.0.0.1:80\n"
                                            "LoadModule mpm_event_module %2/mod_mpm_event.so\n"
                                            "LoadModule authz_core_module %2/mod_authz_core.so\n"
                                            "LoadModule alias_module %2/mod_alias.so\n"
                                            "DocumentRoot \"%1/docroot\"\nIncludeOptional \"%3/*.conf\"\n")
                                 .arg(prefix, modules, vhostsDir)
                                 .toUtf8());
    // run() fills the output before && evaluates the text search.
    return run(QStringLiteral("apache2ctl"), {"-d", prefix, "-f", config, "-t"}, output,
               TestApache::controlEnvironment(prefix)) == 0
           && output.contains(QStringLiteral("Syntax OK"));
}

/// `nginx -t` over `vhostsDir`.
inline bool nginxOk(const QString& prefix, const QString& vhostsDir, QString& output)
{
    const QString config = prefix + QStringLiteral("/nginx.conf");
    // nginx creates its temp directories even for a test, so all five are moved under the prefix.
    TestFiles::write(config, QStringLiteral("pid \"%1/nginx.pid\";\nerror_log \"%1/error.log\";\nevents {}\nhttp {\n"
                                            "    access_log off;\n    client_body_temp_path \"%1/t1\";\n"
                                            "    proxy_temp_path \"%1/t2\";\n    fastcgi_temp_path \"%1/t3\";\n"
                                            "    uwsgi_temp_path \"%1/t4\";\n    scgi_temp_path \"%1/t5\";\n"
                                            "    include \"%2/*.conf\";\n}\n")
                                 .arg(prefix, vhostsDir)
                                 .toUtf8());
    // "-e" covers messages logged before the configuration's own error_log is read.
    return run(QStringLiteral("nginx"), {"-t", "-p", prefix, "-c", config, "-e", prefix + "/error.log"}, output) == 0
           && output.contains(QStringLiteral("test is successful"));
}
} // namespace WebServerSyntax

#endif // WEBSERVERSYNTAX_H
