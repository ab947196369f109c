/*
 * Loads a web server configuration into memory and cuts it into typed tokens. The Apache reader
 * takes one line at a time, while the nginx reader has readUntil collect text up to a semicolon or
 * curly bracket and then splits that into words. Both advance the position held in the shared
 * content, so a copy of the buffer goes on where the other one stopped. An empty token list ends
 * the reading; it is also what a buffer without content returns, after raising the parser's
 * problem count.
 */
#include "NCAFileBuffer.h"

#include "NCAWebServerParser.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QTextCodec>

#include <cstring>
#include <cerrno>

namespace
{
typedef NCAWebServerConfToken T;

// One keyword table for both servers: words match exactly, case counting.
const QHash<QString, int>& keywords()
{
    // Built on the first call and kept. Matching directives of the two servers share a kind, so
    // DocumentRoot and root both come out as kDocumentRoot and the parser need not know the
    // spelling.
    static const QHash<QString, int> table{
        {QStringLiteral("Include"), T::kInclude},
        {QStringLiteral("IncludeOptional"), T::kInclude},
        {QStringLiteral("include"), T::kInclude},
        {QStringLiteral("<VirtualHost"), T::kVhostOpen},
        {QStringLiteral("server"), T::kVhostOpen},
        {QStringLiteral(">"), T::kTagClose},
        {QStringLiteral("</VirtualHost"), T::kVhostClose},
        {QStringLiteral("Listen"), T::kListen},
        {QStringLiteral("listen"), T::kListen},
        {QStringLiteral("DocumentRoot"), T::kDocumentRoot},
        {QStringLiteral("root"), T::kDocumentRoot},
        {QStringLiteral("ServerName"), T::kServerName},
        {QStringLiteral("server_name"), T::kServerName},
        {QStringLiteral("{"), T::kCurlyOpen},
        {QStringLiteral("}"), T::kCurlyClosed},
        {QStringLiteral("["), T::kSquareOpen},
        {QStringLiteral("]"), T::kSquareClose},
        {QStringLiteral(";"), T::kSemicolon},
        {QStringLiteral("ServerRoot"), T::kServerRoot},
        {QStringLiteral("SSLCertificateFile"), T::kSslCertificateFile},
        {QStringLiteral("ssl_certificate"), T::kSslCertificateFile},
        {QStringLiteral("SSLCertificateKeyFile"), T::kSslCertificateKeyFile},
        {QStringLiteral("ssl_certificate_key"), T::kSslCertificateKeyFile},
        {QStringLiteral("SSLEngine"), T::kSslEngine},
        {QStringLiteral("ssl"), T::kSslEngine},
        {QStringLiteral("SSLCertificateChainFile"), T::kSslCertificateChainFile},
        {QStringLiteral("SSLAppName"), T::kSslAppName},
        {QStringLiteral("location"), T::kLocation},
        {QStringLiteral("/"), T::kSlash},
        {QStringLiteral("default_server"), T::kDefaultServer},
    };
    return table;
}

enum ReadState
{
    Normal,
    InDoubleQuotes,
    InSingleQuotes,
    InComment
};

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}
} // namespace

NCAFileBuffer::NCAFileBuffer(NCAWebServerParser* owner, const QString& filePath, KDebug::StreamId logStream)
    : parser(owner), path(filePath), lineCounter(1), log(logStream)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        // A missing path is counted as a problem here, and _content stays null, so hasStream() is
        // false and fileName stays empty.
        ++parser->reportedProblems;
        KDebug::create(log, KDebug::KWARNING) << "Failed to open file:" << path << "for read."
                                              << QString::fromLocal8Bit(strerror(ENOENT));
        return;
    }
    fileName = info.fileName();
    parser->checkFileOpenForRead(path, QStringLiteral("NCAFileBuffer::pushBuffer"));

    QFile file(path);
    // A directory opens on some systems but has no text to read.
    if (info.isDir() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // Unlike a missing path, this case is only logged here; the problem count rises once one
        // of the two token readers is called.
        KDebug::create(log, KDebug::KDBG3) << "Failed to open file '" << path << "' for read."
                                           << (info.isDir() ? QStringLiteral("Is a directory") : file.errorString());
        return;
    }
    // Created only after a successful open, so a non-null _content means the text was read. Text
    // mode has already turned CR LF line ends into plain newlines, which the line search relies
    // on.
    _content.reset(new Content);
    _content->text = QTextCodec::codecForLocale()->toUnicode(file.readAll());
}

NCAFileBuffer::~NCAFileBuffer() = default;

QString NCAFileBuffer::readUntil(const QList<QChar>& delimiters)
{
    QString collected;
    // The null test must come first, because atEnd() dereferences _content.
    if (!_content || atEnd())
        return collected;
    const QString& text = _content->text;
    // A reference, so each step moves the position for all copies of this buffer.
    int& pos = _content->position;
    ReadState state = Normal;
    while (pos < text.size()) {
        const QChar c = text.at(pos++);
        // Counted before the state is looked at, so newlines inside quotes and comments count too.
        if (c == QLatin1Char('\n'))
            ++lineCounter;
        switch (state) {
        // Within quotes a delimiter or # is ordinary text; only the same kind of quote ends the
        // state. The quotes themselves are kept.
        case InSingleQuotes:
            collected += c;
            if (c == QLatin1Char('\''))
                state = Normal;
            break;
        case InDoubleQuotes:
            collected += c;
            if (c == QLatin1Char('"'))
                state = Normal;
            break;
        case InComment:
            // The comment's text is dropped, including any semicolon in it. Its newline becomes a
            // blank so that the words before and after the comment do not run together.
            if (c == QLatin1Char('\n')) {
                collected += QLatin1Char(' ');
                state = Normal;
            }
            break;
        case Normal:
            if (c == QLatin1Char('#')) {
                state = InComment;
            } else if (c == QLatin1Char('\r') || c == QLatin1Char('\t') || c == QLatin1Char('\v')
                       || c == QLatin1Char('\n')) {
                // Line breaks and tabs turn into blanks, so a statement spread over several lines
                // comes back as one: "listen 80", a newline and "ssl;" give "listen 80 ssl;".
                collected += QLatin1Char(' ');
            } else if (delimiters.contains(c)) {
                collected += c;
                return collected;
            } else {
                collected += c;
                if (c == QLatin1Char('"'))
                    state = InDoubleQuotes;
                else if (c == QLatin1Char('\''))
                    state = InSingleQuotes;
            }
            break;
        }
    }
    // The text ended before a delimiter; what was collected is returned without one.
    return collected;
}

NCAWebServerConfToken NCAFileBuffer::classify(const QString& word, bool quotedIsString) const
{
    // Keywords win over the quoted and plain kinds. The token keeps the word as written, quotes
    // included.
    const auto keyword = keywords().constFind(word);
    if (keyword != keywords().constEnd())
        return NCAWebServerConfToken(keyword.value(), word);
    if (quotedIsString && word.startsWith(QLatin1Char('"')) && word.endsWith(QLatin1Char('"')))
        return NCAWebServerConfToken(T::kQuotedString, word);
    return NCAWebServerConfToken(T::kWord, word);
}

std::vector<NCAWebServerConfToken> NCAFileBuffer::nextNginxStatement()
{
    std::vector<NCAWebServerConfToken> tokens;
    if (!_content) {
        ++parser->reportedProblems;
        KDebug::create(log, KDebug::KWARNING) << "NCAFileBuffer::nextNginxToken(): NULL input stream";
        return tokens;
    }
    static const QList<QChar> delimiters{QLatin1Char(';'), QLatin1Char('}'), QLatin1Char('{')};
    // The delimiter is still the last character here, so the tokens tell the caller whether a
    // statement ended, a block opened or a block closed.
    const QString statement = readUntil(delimiters).trimmed();
    KDebug::create(log, KDebug::KDBG3) << "NGINX>" << statement;

    QStringList words;
    QString word;
    ReadState state = Normal;
    // Also called between blanks that follow each other, hence the test that keeps empty words
    // out.
    const auto endWord = [&words, &word]() {
        if (!word.isEmpty())
            words << word;
        word.clear();
    };
    for (const QChar c : statement) {
        if (state == InComment)
            break;
        if (state == InDoubleQuotes || state == InSingleQuotes) {
            word += c;
            if (c == QLatin1Char(state == InDoubleQuotes ? '"' : '\''))
                state = Normal;
            continue;
        }
        if (isBlank(c)) {
            endWord();
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            word += c;
            state = c == QLatin1Char('"') ? InDoubleQuotes : InSingleQuotes;
        } else if (c == QLatin1Char('#')) {
            state = InComment;
        } else if (c == QLatin1Char(';') || c == QLatin1Char('{') || c == QLatin1Char('}')) {
            // The delimiter ends the word before it and becomes a word of its own: "listen 80;"
            // gives "listen", "80" and ";".
            endWord();
            words << QString(c);
        } else {
            word += c;
        }
    }
    // Picks up the last word when the text ended without a delimiter.
    endWord();

    static const QRegularExpression ipv4(QStringLiteral("([\\d]+\\.[\\d]+\\.[\\d]+\\.[\\d]+)[: \\t]*([0-9]+)?"));
    // The port is group 3 here, since group 2 takes the separator: "[::1]:443" gives "::1", ":"
    // and "443". The square brackets are not part of the captured address.
    static const QRegularExpression ipv6(QStringLiteral("\\[([a-f0-9:]+)\\][ \\t]*([: \\t]*)([0-9]+)?"));
    for (const QString& w : words) {
        // Keywords are settled before the address patterns are tried, so a lone "[" becomes
        // kSquareOpen.
        if (keywords().contains(w)) {
            tokens.push_back(classify(w, false));
            continue;
        }
        QString address;
        QString port;
        // An IPv4 address needs a dot and an IPv6 one a bracket: most words have neither.
        const QRegularExpressionMatch v4 =
            w.contains(QLatin1Char('.')) ? ipv4.match(w) : QRegularExpressionMatch();
        if (v4.hasMatch()) {
            address = v4.captured(1);
            port = v4.captured(2);
        } else if (w.contains(QLatin1Char('['))) {
            const QRegularExpressionMatch v6 = ipv6.match(w);
            if (v6.hasMatch()) {
                address = v6.captured(1);
                port = v6.captured(3);
            }
        }
        if (address.isEmpty()) {
            // A bare port such as "8080" also ends up here as a plain word; kPort is given only to
            // a number found together with an address.
            tokens.push_back(NCAWebServerConfToken(T::kWord, w));
            continue;
        }
        // One word can yield two tokens, the address and right after it the port; without a port,
        // just the address follows.
        tokens.push_back(NCAWebServerConfToken(T::kIpAddress, address));
        if (!port.isEmpty())
            tokens.push_back(NCAWebServerConfToken(T::kPort, port));
    }
    return tokens;
}

std::vector<NCAWebServerConfToken> NCAFileBuffer::nextApacheConfLine()
{
    std::vector<NCAWebServerConfToken> tokens;
    if (!_content) {
        ++parser->reportedProblems;
        KDebug::create(log, KDebug::KWARNING) << "NCAFileBuffer::nextApacheConfLine(): NULL input stream";
        return tokens;
    }
    const QString& text = _content->text;
    QString line;
    for (;;) {
        // The only way to an empty list once the file is loaded, because a line that leaves the
        // loop has at least one word.
        if (atEnd())
            return tokens;
        int end = text.indexOf(QLatin1Char('\n'), _content->position);
        // The last line may lack a newline and then runs to the end of the text.
        if (end < 0)
            end = text.size();
        line = text.mid(_content->position, end - _content->position).trimmed();
        // Steps over the newline. After a last line without one the position is one past the size
        // (text "ab" has size 2 and leaves 3), which is why atEnd() compares with >=.
        _content->position = end + 1;
        // Skipped blank and comment lines count as well. The running number lives in the shared
        // content, so a copy that reads on reports the right line.
        lineCounter = ++_content->linesRead;
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#')))
            break;
    }

    QStringList words;
    QString word;
    ReadState state = Normal;
    for (const QChar c : line) {
        if (state == InDoubleQuotes || state == InSingleQuotes) {
            // Blanks and > inside quotes do not split, so a quoted path with blanks stays one
            // word.
            word += c;
            if (c == QLatin1Char(state == InDoubleQuotes ? '"' : '\''))
                state = Normal;
        } else if (isBlank(c)) {
            if (!word.isEmpty())
                words << word;
            word.clear();
        } else if (c == QLatin1Char('>')) {
            // An unquoted > is cut off as its own word, which lets the tag names match the keyword
            // table: "<VirtualHost *:80>" gives "<VirtualHost", "*:80" and ">".
            if (!word.isEmpty())
                words << word;
            word.clear();
            words << QStringLiteral(">");
        } else {
            // The opening quote stays in the word; classify() needs it to recognise a quoted
            // string. A # within a line is plain text here, unlike in the nginx reader.
            word += c;
            if (c == QLatin1Char('"'))
                state = InDoubleQuotes;
            else if (c == QLatin1Char('\''))
                state = InSingleQuotes;
        }
    }
    if (!word.isEmpty())
        words << word;

    tokens.reserve(size_t(words.size()));
    // Passing true makes words in double quotes kQuotedString; single-quoted ones stay kWord.
    for (const QString& w : words)
        tokens.push_back(classify(w, true));
    return tokens;
}
