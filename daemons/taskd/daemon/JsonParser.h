#ifndef JSONPARSER_H
#define JSONPARSER_H

#include <QtCore/QtGlobal>

/// An event-driven JSON reader working in place: strings are decoded into
/// the input buffer itself and NUL-terminated there, and every value, key
/// and container boundary is reported to the callbacks. Nothing is
/// allocated. A subclass may set rawMode from onKey to receive the member's
/// whole value as its JSON text through onString.
class JsonParser
{
public:
    virtual ~JsonParser() = default;

    /// Parses exactly `length` bytes of `text`, which it modifies; throws
    /// JsonException "Failed to parse JSON" at the first error.
    virtual void parse(char* text, int length);

    virtual void onNull() {}
    virtual void onFalse() {}
    virtual void onTrue() {}
    virtual void onLong(qint64) {}
    virtual void onDouble(double) {}
    virtual void onString(const char*, int) {}
    virtual void onKey(const char*, int) {}
    virtual void onArrayStart() {}
    virtual void onArrayEnd() {}
    virtual void onObjectStart() {}
    virtual void onObjectEnd() {}

    /// Deepest nesting accepted.
    static constexpr int MaxDepth = 19;

protected:
    char* parseValue(char* at);
    char* parseObject(char* at);
    char* parseArray(char* at);
    char* parseString(char* at, bool isKey);
    char* parseStringAsJson(char* at);
    char* parseNumber(char* at);

    int depth = 0;
    bool acceptAnyRoot = false;
    int rawMode = 0;
    char* end = nullptr;

private:
    char* skipWhitespace(char* at) const;
    char* parseLiteral(char* at, const char* word, int length);
    void enter();
    void leave();
    [[noreturn]] static void fail();

    int rawDepth = 0;
};

#endif // JSONPARSER_H
