#ifndef NCAWEBSERVERCONFTOKEN_H
#define NCAWEBSERVERCONFTOKEN_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

/// One typed token of a web-server configuration statement: its texts as
/// written and the same texts without surrounding double quotes.
class NCAWebServerConfToken
{
public:
    enum kTokenType
    {
        kQuotedString = 1,
        kWord = 2,
        kInclude = 3,
        kVhostOpen = 4,
        kTagClose = 5,
        kVhostClose = 7,
        kListen = 8,
        kDocumentRoot = 9,
        kServerName = 10,
        kCurlyOpen = 11,
        kCurlyClosed = 12,
        kSquareOpen = 13,
        kSquareClose = 14,
        kSemicolon = 15,
        kIpAddress = 16,
        kPort = 17,
        kServerRoot = 18,
        kSslCertificateFile = 19,
        kSslCertificateKeyFile = 20,
        kSslEngine = 21,
        kSslCertificateChainFile = 22,
        kSslAppName = 23,
        kLocation = 24,
        kSlash = 25,
        kDefaultServer = 26
    };

    NCAWebServerConfToken(int type, const QString& text);
    NCAWebServerConfToken(int type, const QStringList& texts);
    virtual ~NCAWebServerConfToken();

    void addText(const QString& text);
    int type() const { return _type; }
    int size() const { return _texts.size(); }
    /// The text at `index`, or an empty string past the end.
    const QString& text(unsigned long index) const;
    const QString& strippedText(unsigned long index) const;

    /// Runs of tokens of one type merged into one token holding their first texts.
    static std::vector<NCAWebServerConfToken> normalize(const std::vector<NCAWebServerConfToken>& tokens);

private:
    void doInitialize(int type, const QStringList& texts);

    int _type;
    QStringList _texts;
    QStringList _stripped;
};

#endif // NCAWEBSERVERCONFTOKEN_H
