#ifndef NGINXVHOSTCONFIGURATION_H
#define NGINXVHOSTCONFIGURATION_H

#include "VHostConfiguration.h"

/// Alias files for nginx: an application at "/" from "alias-nginx-root.tpl"
/// with only "path" (without a trailing "/"), any other from
/// "alias-nginx.tpl" with only "alias".
class NginxVHostConfiguration : public VHostConfiguration
{
public:
    explicit NginxVHostConfiguration(const QUrl& url) : VHostConfiguration(url, NGINX) {}
};

#endif // NGINXVHOSTCONFIGURATION_H
