#ifndef KJSONROOT_H
#define KJSONROOT_H

#include "KJSONElement.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// Owns one JSON tree, parsed from text or newly built. Elements taken from it
/// stay valid while the root keeps the same tree. A failed parse leaves the
/// root without tree; `toElement` then throws.
class KJSONRoot
{
public:
    /// A new tree with one empty array when `type` is 5, else one empty object.
    explicit KJSONRoot(int type);
    explicit KJSONRoot(const QString& text);
    explicit KJSONRoot(const QByteArray& bytes);
    virtual ~KJSONRoot();

    KJSONRoot& operator=(const QString& text);
    KJSONRoot& operator=(const QByteArray& bytes);

    /// Replaces the tree with an empty array (when the old root was an array)
    /// or an empty object.
    void clear();
    KJSONElement toElement() const;
    QString errorString() const { return _errorString; }

protected:
    void destruct();

private:
    KJSONRoot(const KJSONRoot&) = delete;
    KJSONRoot& operator=(const KJSONRoot&) = delete;

    void parse(const QByteArray& bytes);

    cJSON* _json;
    QString _errorString;
};

#endif // KJSONROOT_H
