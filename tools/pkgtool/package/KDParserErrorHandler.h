#ifndef KDPARSERERRORHANDLER_H
#define KDPARSERERRORHANDLER_H

#include <xercesc/sax/ErrorHandler.hpp>

/// Turns the first warning or error of a validating parse into a parse
/// exception, so that validation reports the first problem with its place.
class KDParserErrorHandler : public xercesc::ErrorHandler
{
public:
    ~KDParserErrorHandler() override = default;
    void warning(const xercesc::SAXParseException& exception) override;
    void error(const xercesc::SAXParseException& exception) override;
    void fatalError(const xercesc::SAXParseException& exception) override;
    void resetErrors() override;
};

#endif // KDPARSERERRORHANDLER_H
