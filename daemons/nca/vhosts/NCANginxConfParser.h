#ifndef NCANGINXCONFPARSER_H
#define NCANGINXCONFPARSER_H

#include "NCAWebServerParser.h"

/// The nginx flavour of the configuration parser: one record with one
/// binding per server block, read statement by statement.
class NCANginxConfParser : public NCAWebServerParser
{
public:
    NCANginxConfParser(const QString& configFile, const QString& installDir, const QString& vhostsDir,
                       KDebug::StreamId log);
    ~NCANginxConfParser() override;

    int parserType() const override { return 1; }

    void onVhost(const std::vector<NCAWebServerConfToken>& tokens);
    void onServerName(const std::vector<NCAWebServerConfToken>& tokens);
    void onRoot(const std::vector<NCAWebServerConfToken>& tokens);
    void onListenIpAndPort(const std::vector<NCAWebServerConfToken>& tokens);
    void onListenPortDefaultServer(const std::vector<NCAWebServerConfToken>& tokens);
    void onListenIp(const std::vector<NCAWebServerConfToken>& tokens);
    void onListenPort(const std::vector<NCAWebServerConfToken>& tokens);
    void onCurlyClosed(const std::vector<NCAWebServerConfToken>& tokens);
    void onRootLocation(const std::vector<NCAWebServerConfToken>& tokens);
    void onCurlyOpen(const std::vector<NCAWebServerConfToken>& tokens);

    /// The depth at which the open server block began; -1 when none is open.
    int serverDepth;

private:
    /// The current host's first binding, added when it has none.
    NCAVhost::Binding& firstBinding();
};

#endif // NCANGINXCONFPARSER_H
