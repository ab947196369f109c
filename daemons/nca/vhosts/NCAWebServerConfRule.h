#ifndef NCAWEBSERVERCONFRULE_H
#define NCAWEBSERVERCONFRULE_H

#include "NCAWebServerConfToken.h"

#include <vector>

class NCAWebServerParser;

/// A pattern of token types bound to a parser handler: it matches a statement
/// whose last tokens have these types, in order.
class NCAWebServerConfRule
{
public:
    typedef void (NCAWebServerParser::*Handler)(const std::vector<NCAWebServerConfToken>&);

    NCAWebServerConfRule(const std::vector<NCAWebServerConfToken>& pattern, NCAWebServerParser* owner,
                         Handler function, bool normalizeFirst)
        : types(pattern), parser(owner), handler(function), normalize(normalizeFirst)
    {
    }
    virtual ~NCAWebServerConfRule() = default;

    std::vector<NCAWebServerConfToken> types;
    NCAWebServerParser* parser;
    Handler handler;
    bool normalize;
};

#endif // NCAWEBSERVERCONFRULE_H
