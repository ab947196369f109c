/*
 * Rethrows whatever the parser reports, warnings included, as a copied exception, so parsing stops
 * there and the caller's catch receives message, line and column.
 */
#include "KDParserErrorHandler.h"

#include <xercesc/sax/SAXParseException.hpp>

void KDParserErrorHandler::warning(const xercesc::SAXParseException& exception)
{
    fatalError(exception);
}

void KDParserErrorHandler::error(const xercesc::SAXParseException& exception)
{
    fatalError(exception);
}

void KDParserErrorHandler::fatalError(const xercesc::SAXParseException& exception)
{
    throw xercesc::SAXParseException(exception);
}

void KDParserErrorHandler::resetErrors()
{
}
