#ifndef NCAAPACHECONFPARSER_H
#define NCAAPACHECONFPARSER_H

#include "NCAWebServerParser.h"

/// The Apache flavour of the configuration parser: one record per
/// VirtualHost block, read line by line through all includes.
class NCAApacheConfParser : public NCAWebServerParser
{
public:
    NCAApacheConfParser(const QString& configFile, const QString& installDir, const QString& vhostsDir,
                        KDebug::StreamId log);
    ~NCAApacheConfParser() override;

    int parserType() const override { return 2; }

    void onVhost(const std::vector<NCAWebServerConfToken>& tokens);
    void onVhostClosed(const std::vector<NCAWebServerConfToken>& tokens);
    void onDocumentRoot(const std::vector<NCAWebServerConfToken>& tokens);
    void onServerName(const std::vector<NCAWebServerConfToken>& tokens);
    void onServerRoot(const std::vector<NCAWebServerConfToken>& tokens);
};

#endif // NCAAPACHECONFPARSER_H
