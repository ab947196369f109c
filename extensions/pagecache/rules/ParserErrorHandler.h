#ifndef PARSERERRORHANDLER_H
#define PARSERERRORHANDLER_H

#include <xercesc/sax/ErrorHandler.hpp>

/// The schema check of the rules file: any warning, error or fatal error ends
/// the check by throwing a copy of its SAXParseException.
class ParserErrorHandler : public xercesc::ErrorHandler
{
public:
    ~ParserErrorHandler() override;
    void warning(const xercesc::SAXParseException& exception) override;
    void error(const xercesc::SAXParseException& exception) override;
    void fatalError(const xercesc::SAXParseException& exception) override;
    void resetErrors() override;
};

#endif // PARSERERRORHANDLER_H
