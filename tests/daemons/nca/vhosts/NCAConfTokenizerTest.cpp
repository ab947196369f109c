// The configuration tokenizer: Apache lines and nginx statements as typed
// tokens, read from files.
#include "NCAApacheConfParser.h"
#include "NCAFileBuffer.h"
#include "NCAWebServerConfToken.h"

#include "TestFiles.h"
#include "TestLogCapture.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
// Shortens the qualified name so that the token constants in the expectation tables read as
// T::kWord.
typedef NCAWebServerConfToken T;

/// "type:stripped" of each token, for comparing whole statements at once.
QStringList describe(const std::vector<NCAWebServerConfToken>& tokens)
{
    QStringList result;
    // The strings are built from the stripped texts, so a quoted and an unquoted word look alike
    // here and only the type number can tell them apart. A kWord token holding alpha and beta
    // gives the number of kWord, a colon and "alpha|beta".
    for (const NCAWebServerConfToken& token : tokens) {
        QStringList texts;
        for (int i = 0; i < token.size(); ++i)
            texts << token.strippedText(ulong(i));
        result << QStringLiteral("%1:%2").arg(token.type()).arg(texts.join(QLatin1Char('|')));
    }
    return result;
}

// Builds the expected side in the same format as describe(). The text must be given already
// stripped, and a token with several texts is written with the '|' separators by hand.
QString d(int type, const char* text)
{
    return QStringLiteral("%1:%2").arg(type).arg(QString::fromUtf8(text));
}

class NCAConfTokenizerTest : public testing::Test
{
protected:
    /// A buffer over `content`, owned by a parser whose flags are still 0.
    NCAFileBuffer buffer(const QByteArray& content)
    {
        // The counter is raised before it is used, so the first buffer reads f1.conf and the next
        // f2.conf. A test can therefore hold several buffers at once without one overwriting the
        // other's file.
        const QString path = TestFiles::write(dir.filePath(QStringLiteral("f%1.conf").arg(++files)), content);
        // The buffer is given the address of the fixture's owner, so it must not outlive the
        // fixture. Passing the capture's id lets a test look up the messages the buffer logs.
        return NCAFileBuffer(&owner, path, capture.id());
    }

    QTemporaryDir dir;
    TestLogCapture capture;
    NCAApacheConfParser owner{QStringLiteral("/nonexistent/apache2.conf"), QStringLiteral("/opt/kovo"),
                              QStringLiteral("/opt/kovo/etc/sites.d"), KDebug::DEVNULL};
    int files = 0;
};
} // namespace

TEST(NCAConfToken, TextsAreStrippedOfSurroundingDoubleQuotesOnly)
{
    const struct
    {
        const char* text;
        // A leading double quote goes even when nothing closes it, but a trailing one goes only
        // together with a leading one, so trail" stays as it is. A lone quote counts once and
        // leaves an empty text. Single quotes are ordinary characters.
        const char* stripped;
    } cases[] = {{"\"a b\"", "a b"}, {"\"lead", "lead"}, {"trail\"", "trail\""}, {"\"", ""},
                 {"'single'", "'single'"}, {"\"\"", ""}, {"plain", "plain"}};
    for (const auto& c : cases) {
        const NCAWebServerConfToken token(T::kWord, QString::fromUtf8(c.text));
        // text() keeps the quotes as they were read; only strippedText() removes them.
        EXPECT_EQ(token.text(0), QString::fromUtf8(c.text));
        EXPECT_EQ(token.strippedText(0), QString::fromUtf8(c.stripped)) << c.text;
    }
    const NCAWebServerConfToken one(T::kWord, QStringLiteral("x"));
    // An index past the last text gives an empty string, so callers may ask for an optional
    // argument without checking size() first.
    EXPECT_TRUE(one.text(5).isEmpty());
    EXPECT_TRUE(one.strippedText(5).isEmpty());

    const NCAWebServerConfToken several(T::kWord, QStringList{QStringLiteral("\"a\""), QStringLiteral("b")});
    EXPECT_EQ(several.size(), 2);
    EXPECT_EQ(several.strippedText(0), QStringLiteral("a"));
    EXPECT_EQ(several.text(1), QStringLiteral("b"));
}

TEST(NCAConfToken, NormalizeMergesRunsOfOneTypeKeepingTheirFirstTexts)
{
    EXPECT_TRUE(NCAWebServerConfToken::normalize({}).empty());
    // The three kWord tokens in the middle are neighbours and become one token with four texts in
    // reading order. The first of them brings both of its own texts along, while the keyword and
    // the semicolon have no neighbour of their type and pass through unchanged.
    const std::vector<NCAWebServerConfToken> tokens{
        NCAWebServerConfToken(T::kServerName, QStringLiteral("server_name")),
        NCAWebServerConfToken(T::kWord, QStringList{QStringLiteral("alpha"), QStringLiteral("dropped")}),
        NCAWebServerConfToken(T::kWord, QStringLiteral("beta")),
        NCAWebServerConfToken(T::kWord, QStringLiteral("gamma")),
        NCAWebServerConfToken(T::kSemicolon, QStringLiteral(";")),
    };
    EXPECT_EQ(describe(NCAWebServerConfToken::normalize(tokens)),
              (QStringList{d(T::kServerName, "server_name"), d(T::kWord, "alpha|dropped|beta|gamma"),
                           d(T::kSemicolon, ";")}));
}

TEST_F(NCAConfTokenizerTest, ApacheLinesBecomeTypedWords)
{
    const struct
    {
        const char* line;
        // A closed double-quoted argument becomes kQuotedString and may contain spaces or '>',
        // while an unclosed "on becomes a plain kWord. Single quotes also hold a b together, but
        // they stay in the text. A closing '>' is split from the word it touches, and a '#' after
        // a directive is a word, not a comment.
        QStringList tokens;
    } cases[] = {
        {"<VirtualHost 10.0.0.1:80 *:8080>",
         {d(T::kVhostOpen, "<VirtualHost"), d(T::kWord, "10.0.0.1:80"), d(T::kWord, "*:8080"), d(T::kTagClose, ">")}},
        {"</VirtualHost>", {d(T::kVhostClose, "</VirtualHost"), d(T::kTagClose, ">")}},
        {"  DocumentRoot \"/srv/my site\"", {d(T::kDocumentRoot, "DocumentRoot"), d(T::kQuotedString, "/srv/my site")}},
        {"Listen 80 # old", {d(T::kListen, "Listen"), d(T::kWord, "80"), d(T::kWord, "#"), d(T::kWord, "old")}},
        {"documentroot /x", {d(T::kWord, "documentroot"), d(T::kWord, "/x")}},
        {"include other.conf", {d(T::kInclude, "include"), d(T::kWord, "other.conf")}},
        {"ServerName 'a b'", {d(T::kServerName, "ServerName"), d(T::kWord, "'a b'")}},
        {"ServerName \"", {d(T::kServerName, "ServerName"), d(T::kQuotedString, "")}},
        {"Alias /x \"/y>z\" tail\\", {d(T::kWord, "Alias"), d(T::kWord, "/x"), d(T::kQuotedString, "/y>z"),
                                       d(T::kWord, "tail\\")}},
        {"SSLEngine \"on", {d(T::kSslEngine, "SSLEngine"), d(T::kWord, "on")}},
        {"server { }", {d(T::kVhostOpen, "server"), d(T::kCurlyOpen, "{"), d(T::kCurlyClosed, "}")}},
    };
    for (const auto& c : cases) {
        NCAFileBuffer file = buffer(QByteArray(c.line) + '\n');
        EXPECT_EQ(describe(file.nextApacheConfLine()), c.tokens) << c.line;
        // An empty result marks the end of the file, which shows that the first call consumed the
        // whole line.
        EXPECT_TRUE(file.nextApacheConfLine().empty()) << c.line;
    }
}

TEST_F(NCAConfTokenizerTest, ApacheCommentsAndBlankLinesAreSkippedButCounted)
{
    NCAFileBuffer file = buffer("# comment\n\n   # indented comment\n\t\nServerName a\r\nServerName b");
    EXPECT_EQ(describe(file.nextApacheConfLine()), (QStringList{d(T::kServerName, "ServerName"), d(T::kWord, "a")}));
    EXPECT_EQ(file.lineCounter, 5);
    // The last line has no newline and must still be returned.
    EXPECT_EQ(describe(file.nextApacheConfLine()), (QStringList{d(T::kServerName, "ServerName"), d(T::kWord, "b")}));
    EXPECT_EQ(file.lineCounter, 6);
    EXPECT_TRUE(file.nextApacheConfLine().empty());
    // Reading again after the end is allowed and stays empty.
    EXPECT_TRUE(file.nextApacheConfLine().empty());

    EXPECT_TRUE(buffer("").nextApacheConfLine().empty());
    EXPECT_TRUE(buffer("# only\n\n").nextApacheConfLine().empty());
}

TEST_F(NCAConfTokenizerTest, NginxStatementsBecomeTypedWords)
{
    const struct
    {
        const char* text;
        QStringList tokens;
    } cases[] = {
        {"listen 127.0.0.1:8080;",
         {d(T::kListen, "listen"), d(T::kIpAddress, "127.0.0.1"), d(T::kPort, "8080"), d(T::kSemicolon, ";")}},
        {"listen [::]:80;", {d(T::kListen, "listen"), d(T::kIpAddress, "::"), d(T::kPort, "80"), d(T::kSemicolon, ";")}},
        {"listen 10.0.0.1;", {d(T::kListen, "listen"), d(T::kIpAddress, "10.0.0.1"), d(T::kSemicolon, ";")}},
        {"listen [FE80::1]:80;", {d(T::kListen, "listen"), d(T::kWord, "[FE80::1]:80"), d(T::kSemicolon, ";")}},
        {"root /srv/10.1.2.3/www;", {d(T::kDocumentRoot, "root"), d(T::kIpAddress, "10.1.2.3"), d(T::kSemicolon, ";")}},
        {"server_name alpha beta;",
         {d(T::kServerName, "server_name"), d(T::kWord, "alpha"), d(T::kWord, "beta"), d(T::kSemicolon, ";")}},
        {"add_header X \"a;b{c}\";", {d(T::kWord, "add_header"), d(T::kWord, "X"), d(T::kWord, "a;b{c}"),
                                      d(T::kSemicolon, ";")}},
        {"server\n{", {d(T::kVhostOpen, "server"), d(T::kCurlyOpen, "{")}},
        {"  }", {d(T::kCurlyClosed, "}")}},
        {"location / {", {d(T::kLocation, "location"), d(T::kSlash, "/"), d(T::kCurlyOpen, "{")}},
        {"root /var/www", {d(T::kDocumentRoot, "root"), d(T::kWord, "/var/www")}},
        {"ssl_certificate 'my cert.pem';", {d(T::kSslCertificateFile, "ssl_certificate"), d(T::kWord, "'my cert.pem'"),
                                            d(T::kSemicolon, ";")}},
    };
    for (const auto& c : cases) {
        NCAFileBuffer file = buffer(c.text);
        EXPECT_EQ(describe(file.nextNginxStatement()), c.tokens) << c.text;
        EXPECT_TRUE(file.nextNginxStatement().empty()) << c.text;
    }
}

TEST_F(NCAConfTokenizerTest, NginxCommentsEndAtTheLineAndLinesAreCounted)
{
    NCAFileBuffer file = buffer("# head\nroot # the root\n/var/www;\n\nserver_name a;");
    EXPECT_EQ(describe(file.nextNginxStatement()),
              (QStringList{d(T::kDocumentRoot, "root"), d(T::kWord, "/var/www"), d(T::kSemicolon, ";")}));
    EXPECT_EQ(file.lineCounter, 3);
    EXPECT_EQ(describe(file.nextNginxStatement()),
              (QStringList{d(T::kServerName, "server_name"), d(T::kWord, "a"), d(T::kSemicolon, ";")}));
    EXPECT_EQ(file.lineCounter, 5);
    EXPECT_TRUE(file.nextNginxStatement().empty());

    // An unclosed quote runs to the end of the file and becomes the last statement.
    NCAFileBuffer open = buffer("return 200 \"never closed;\n}\n");
    // The semicolon and brace after the open quote belong to the text, as does the newline between
    // them, but the newline at the end of the file is not part of it.
    EXPECT_EQ(describe(open.nextNginxStatement()),
              (QStringList{d(T::kWord, "return"), d(T::kWord, "200"), d(T::kWord, "never closed;\n}")}));
    EXPECT_TRUE(buffer("# only a comment\n").nextNginxStatement().empty());
}

TEST_F(NCAConfTokenizerTest, MissingFileYieldsNothingWithWarnings)
{
    NCAFileBuffer missing(&owner, dir.filePath(QStringLiteral("missing.conf")), capture.id());
    // A failed open does not throw; it leaves a buffer without a stream, and both readers then
    // return empty results.
    EXPECT_FALSE(missing.hasStream());
    EXPECT_TRUE(missing.nextApacheConfLine().empty());
    EXPECT_TRUE(missing.nextNginxStatement().empty());
    // The open failure is logged once, however many reads follow. Each reader adds one warning of
    // its own, and the nginx one carries the name of the token reader that nextNginxStatement()
    // relies on.
    EXPECT_EQ(capture.linesWith(QStringLiteral("WARNING] Failed to open file: ")).size(), 1);
    EXPECT_EQ(capture.linesWith(QStringLiteral("NCAFileBuffer::nextApacheConfLine(): NULL input stream")).size(), 1);
    EXPECT_EQ(capture.linesWith(QStringLiteral("NCAFileBuffer::nextNginxToken(): NULL input stream")).size(), 1);

    // Copies share the reading position.
    NCAFileBuffer first = buffer("a;\nb;\n");
    // The copy is taken before anything is read, yet it continues with b after first has consumed
    // a. Copying a buffer is therefore no way to remember a position and return to it.
    NCAFileBuffer copy = first;
    EXPECT_EQ(first.nextNginxStatement().front().text(0), QStringLiteral("a"));
    EXPECT_EQ(copy.nextNginxStatement().front().text(0), QStringLiteral("b"));
    EXPECT_EQ(copy.fileName, first.fileName);
}
