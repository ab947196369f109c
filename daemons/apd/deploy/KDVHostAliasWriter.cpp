#include "KDVHostAliasWriter.h"

#include "ApacheVHostConfiguration.h"
#include "KDCommon.h"
#include "KException.h"
#include "NginxVHostConfiguration.h"

namespace
{
bool mergeWith(VHostConfiguration& writer, const KDConfig* config, const KDAliasWriter::Aliases& aliases,
               QString& error)
{
    for (const auto& alias : aliases)
        writer.addAlias(alias.first, alias.second);
    writer.setConfig(config);
    if (writer.merge())
        return true;
    error = QString::fromLatin1(VHostConfiguration::errorStrings[writer.error()]);
    return false;
}
} // namespace

bool KDVHostAliasWriter::merge(const QUrl& url, const Aliases& aliases, QString& error)
{
    try {
        if (_nginx) {
            NginxVHostConfiguration writer(url);
            return mergeWith(writer, _config, aliases, error);
        }
        ApacheVHostConfiguration writer(url);
        return mergeWith(writer, _config, aliases, error);
    } catch (const KException& e) {
        error = QString::fromLocal8Bit(e.what());
        return false;
    }
}

void KDVHostAliasWriter::remove(const QUrl& url, const QString& path)
{
    try {
        if (_nginx) {
            NginxVHostConfiguration writer(url);
            writer.setConfig(_config);
            writer.remove(path);
        } else {
            ApacheVHostConfiguration writer(url);
            writer.setConfig(_config);
            writer.remove(path);
        }
    } catch (const KException& e) {
        // Clean-up only: the removal goes on without this file.
        KLOG(KD_LOG, KDebug::KWARNING) << "Cannot remove the alias file of" << path << ":" << e.what();
    }
}
