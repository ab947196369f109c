#ifndef APACHEVHOSTCONFIGURATION_H
#define APACHEVHOSTCONFIGURATION_H

#include "VHostConfiguration.h"

/// Alias files for Apache httpd from "alias.tpl", with "alias", "path" and
/// "appname" (the alias without its leading "/", ending with "/").
class ApacheVHostConfiguration : public VHostConfiguration
{
public:
    explicit ApacheVHostConfiguration(const QUrl& url) : VHostConfiguration(url, APACHE) {}

    /// The port of the default virtual host last detected, 0 before.
    static int detectedDefaultPort() { return s_defaultPort[APACHE].load(); }
    /// "appname" of an alias: "/shop" gives "shop/", "/" an empty text.
    static QString appName(const QString& alias);
};

#endif // APACHEVHOSTCONFIGURATION_H
