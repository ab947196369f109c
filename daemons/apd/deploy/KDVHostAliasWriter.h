#ifndef KDVHOSTALIASWRITER_H
#define KDVHOSTALIASWRITER_H

#include "KDAliasWriter.h"

class KDConfig;

/// The deployment manager's alias files through the virtual-host writers of
/// Apache or nginx, one writer per call, bound to the daemon's configuration.
class KDVHostAliasWriter : public KDAliasWriter
{
public:
    /// The configuration is not owned; it is read at each call.
    KDVHostAliasWriter(bool nginx, const KDConfig* config) : _nginx(nginx), _config(config) {}

    bool merge(const QUrl& url, const Aliases& aliases, QString& error) override;
    void remove(const QUrl& url, const QString& path) override;

private:
    bool _nginx;
    const KDConfig* _config;
};

#endif // KDVHOSTALIASWRITER_H
