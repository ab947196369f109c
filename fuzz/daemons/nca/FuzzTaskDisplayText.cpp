// A task row's extra data, written by the GUI and the PHP extensions, as the
// queue shows it in its log: a JSON payload stays JSON, and no member whose
// name holds "password" (in any case) may show a value. The shown text is
// judged by a strict reader of the target's own (blanks are space, tab, CR and
// LF only, escapes are complete, strings hold no raw control character, every
// copy of a key given twice is kept). A shown text that is no JSON is judged
// as a lenient reader of the log would take it: with every control character
// read as a blank; where that reading is JSON, the value right after each
// password member's name must be masked.
#include "NCAConfig.h"
#include "NCATask.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{
const char Mask[] = "******";

struct Node {
    enum Type { Scalar, String, Array, Object } type = Scalar;
    std::string text;         // a string's decoded bytes
    std::vector<std::string> names; // an object's member names as written, quotes left out
    std::vector<std::string> decodedNames;
    std::vector<std::unique_ptr<Node>> children;
};

/// RFC 8259 and nothing more; depth bounded so the target never recurses far.
class StrictReader
{
public:
    StrictReader(const char* text, size_t size) : _at(text), _end(text + size) {}

    std::unique_ptr<Node> document()
    {
        blanks();
        std::unique_ptr<Node> node = value(0);
        blanks();
        if (!node || _at != _end)
            return nullptr;
        return node;
    }

private:
    static constexpr int MaxDepth = 600;

    void blanks()
    {
        while (_at != _end && (*_at == ' ' || *_at == '\t' || *_at == '\r' || *_at == '\n'))
            ++_at;
    }

    bool word(const char* literal)
    {
        const size_t length = std::char_traits<char>::length(literal);
        if (size_t(_end - _at) < length || std::char_traits<char>::compare(_at, literal, length) != 0)
            return false;
        _at += length;
        return true;
    }

    bool digits()
    {
        const char* from = _at;
        while (_at != _end && *_at >= '0' && *_at <= '9')
            ++_at;
        return _at != from;
    }

    bool number()
    {
        if (_at != _end && *_at == '-')
            ++_at;
        if (_at == _end)
            return false;
        if (*_at == '0')
            ++_at;
        else if (!digits())
            return false;
        if (_at != _end && *_at == '.') {
            ++_at;
            if (!digits())
                return false;
        }
        if (_at != _end && (*_at == 'e' || *_at == 'E')) {
            ++_at;
            if (_at != _end && (*_at == '+' || *_at == '-'))
                ++_at;
            if (!digits())
                return false;
        }
        return true;
    }

    static int hex(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    /// A string: `raw` gets the bytes between the quotes, `decoded` the text
    /// (escapes of characters outside ASCII become '?': only ASCII names matter).
    bool string(std::string& raw, std::string& decoded)
    {
        if (_at == _end || *_at != '"')
            return false;
        const char* from = ++_at;
        while (_at != _end && *_at != '"') {
            const auto c = static_cast<unsigned char>(*_at);
            if (c < 0x20)
                return false;
            if (c != '\\') {
                decoded += char(c);
                ++_at;
                continue;
            }
            if (_end - _at < 2)
                return false;
            const char e = _at[1];
            _at += 2;
            switch (e) {
            case '"': decoded += '"'; break;
            case '\\': decoded += '\\'; break;
            case '/': decoded += '/'; break;
            case 'b': decoded += '\b'; break;
            case 'f': decoded += '\f'; break;
            case 'n': decoded += '\n'; break;
            case 'r': decoded += '\r'; break;
            case 't': decoded += '\t'; break;
            case 'u': {
                if (_end - _at < 4)
                    return false;
                int code = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hex(_at[i]);
                    if (digit < 0)
                        return false;
                    code = code * 16 + digit;
                }
                _at += 4;
                decoded += code < 0x80 ? char(code) : '?';
                break;
            }
            default:
                return false;
            }
        }
        if (_at == _end)
            return false;
        raw.assign(from, _at);
        ++_at;
        return true;
    }

    std::unique_ptr<Node> value(int depth)
    {
        if (_at == _end || depth > MaxDepth)
            return nullptr;
        std::unique_ptr<Node> node(new Node);
        std::string raw;
        if (*_at == '"') {
            node->type = Node::String;
            if (!string(raw, node->text))
                return nullptr;
        } else if (*_at == '{' || *_at == '[') {
            const bool object = *_at == '{';
            const char close = object ? '}' : ']';
            node->type = object ? Node::Object : Node::Array;
            ++_at;
            blanks();
            if (_at != _end && *_at == close) {
                ++_at;
                return node;
            }
            for (;;) {
                blanks();
                if (object) {
                    std::string name, decoded;
                    if (!string(name, decoded))
                        return nullptr;
                    blanks();
                    if (_at == _end || *_at != ':')
                        return nullptr;
                    ++_at;
                    blanks();
                    node->names.push_back(name);
                    node->decodedNames.push_back(decoded);
                }
                std::unique_ptr<Node> child = value(depth + 1);
                if (!child)
                    return nullptr;
                node->children.push_back(std::move(child));
                blanks();
                if (_at == _end)
                    return nullptr;
                const char c = *_at++;
                if (c == close)
                    return node;
                if (c != ',')
                    return nullptr;
            }
        } else if (!(word("true") || word("false") || word("null") || number())) {
            return nullptr;
        }
        return node;
    }

    const char* _at;
    const char* _end;
};

bool namesPassword(const std::string& name)
{
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower.find("password") != std::string::npos;
}

bool isMask(const Node& node)
{
    return node.type == Node::String && node.text == Mask;
}

/// Shown JSON: every scalar inside a password member's value is masked.
bool allMasked(const Node& node, bool inside)
{
    if (node.type != Node::Array && node.type != Node::Object)
        return !inside || isMask(node);
    for (size_t i = 0; i < node.children.size(); ++i) {
        const bool named = node.type == Node::Object && namesPassword(node.decodedNames[i]);
        if (!allMasked(*node.children[i], inside || named))
            return false;
    }
    return true;
}

/// Shown text that is no JSON: the scalar right after each password member's
/// name, as written, is masked.
bool directValuesMasked(const Node& node)
{
    for (size_t i = 0; i < node.children.size(); ++i) {
        const Node& child = *node.children[i];
        const bool scalar = child.type != Node::Array && child.type != Node::Object;
        if (node.type == Node::Object && scalar && namesPassword(node.names[i]) && !isMask(child))
            return false;
        if (!directValuesMasked(child))
            return false;
    }
    return true;
}

std::unique_ptr<Node> readStrictly(const QByteArray& text)
{
    return StrictReader(text.constData(), size_t(text.size())).document();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    static const NCAConfig config(QStringLiteral("/nonexistent/etc/nca.ini"));
    NCATask task(config, NCAContext());
    task._extraData = QByteArray(reinterpret_cast<const char*>(data), int(size));
    const QString shown = task.toString();
    const int at = shown.indexOf(QLatin1String(" Extra Data:"));
    if (at < 0)
        std::abort();
    const QByteArray masked = shown.mid(at + 12).toUtf8();
    if (std::unique_ptr<Node> after = readStrictly(masked)) {
        if (!allMasked(*after, false))
            std::abort();
        return 0;
    }
    // Strict JSON in, JSON out (the shown text's reader stops at a depth the
    // strict one may pass: such deep texts are left out).
    if (task._extraData.count('[') + task._extraData.count('{') < 500 && readStrictly(task._extraData))
        std::abort();
    // The lenient reading of what is shown.
    QByteArray blanked = masked;
    for (char& c : blanked)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    if (std::unique_ptr<Node> lenient = readStrictly(blanked)) {
        if (!directValuesMasked(*lenient))
            std::abort();
    }
    return 0;
}
