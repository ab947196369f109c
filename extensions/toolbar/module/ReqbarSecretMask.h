#ifndef REQBARSECRETMASK_H
#define REQBARSECRETMASK_H

#include "KWildcardPattern.h"
#include "kovo_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVector>

/// What the request samples never keep in the clear: credentials and the
/// session id always, and, while attribute masking is on, the values under
/// the keys of the attribute masking list ("password*", "ssn", ...).
class ReqbarSecretMask
{
public:
    static const char* const MaskText;

    /// Reads the attribute list and the session cookie's name for this
    /// request. The list's patterns are built once and again only when the
    /// list or the masking flag changes.
    static ReqbarSecretMask forCurrentRequest();
    ReqbarSecretMask(const QString& attributeList, bool attributeMasking, const QByteArray& sessionName);

    /// A key whose value is a secret in the named superglobal.
    bool isSecretKey(const QByteArray& superGlobal, const QByteArray& key) const;
    /// A request header ("Authorization", "Cookie", ...) whose value is never stored.
    static bool isSecretHeader(const QByteArray& name);
    static bool isSecretHeader(const char* name, int size);
    /// `target` (an empty array, or undefined: it becomes an array only when
    /// something is masked) receives `source` with the secret values masked,
    /// nested arrays included. False when nothing needed masking (`target`
    /// then stays as it was).
    bool maskArray(const QByteArray& superGlobal, kval* source, kval* target) const;
    /// The "key=value&..." pairs of a body with the values of secret keys masked.
    QByteArray maskFormBody(const QByteArray& body) const;

private:
    /// The superglobals with keys of their own that are always secret.
    enum class Global { Server, Cookie, Other };
    static Global globalOf(const QByteArray& superGlobal);
    bool isSecretKey(Global global, const QByteArray& key) const;
    bool matchesAttribute(const QByteArray& key) const;
    bool needsMasking(Global global, kval* value, int depth) const;

    /// The patterns of an attribute list with the answers given so far
    /// (samples ask about the same keys request after request).
    struct Attributes {
        QVector<KWildcardPattern> patterns;
        QHash<QByteArray, bool> answers;
    };
    static QSharedPointer<Attributes> attributes(const QString& attributeList, bool attributeMasking);
    ReqbarSecretMask(const QSharedPointer<Attributes>& attributes, const QByteArray& sessionName)
        : _attributes(attributes), _sessionName(sessionName)
    {
    }

    QSharedPointer<Attributes> _attributes;
    QByteArray _sessionName;
};

#endif // REQBARSECRETMASK_H
