/*
 * Turns each problem the parser reports into a C++ exception: warnings and errors both go through
 * fatalError, the one place that throws.
 */
#include "ParserErrorHandler.h"

#include <xercesc/sax/SAXParseException.hpp>

ParserErrorHandler::~ParserErrorHandler() = default;

void ParserErrorHandler::warning(const xercesc::SAXParseException& exception)
{
    fatalError(exception);
}

void ParserErrorHandler::error(const xercesc::SAXParseException& exception)
{
    fatalError(exception);
}

void ParserErrorHandler::fatalError(const xercesc::SAXParseException& exception)
{
    throw xercesc::SAXParseException(exception);
}

void ParserErrorHandler::resetErrors()
{
}
