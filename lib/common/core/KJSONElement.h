#ifndef KJSONELEMENT_H
#define KJSONELEMENT_H

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

struct cJSON;

/// A handle on one node of a JSON tree owned by a `KJSONRoot` (or of a node
/// made by `createObject`/`createArray` that is not attached yet). Copies refer
/// to the same node; the element never frees it. Name, type and value are
/// snapshots taken when the element is made.
///
/// Type numbers: 0 false, 1 true, 2 null, 3 number, 4 string, 5 array, 6 object,
/// -1 for an element without node.
class KJSONElement
{
public:
    enum Type {
        False = 0,
        True = 1,
        Null = 2,
        Number = 3,
        String = 4,
        Array = 5,
        Object = 6,
        NoNode = -1
    };

    explicit KJSONElement(cJSON* node);
    /// A detached value, the argument of `append` and `arrayAppend`.
    KJSONElement(const QString& name, const QVariant& value, int type);
    virtual ~KJSONElement();

    KJSONElement(const KJSONElement&) = default;
    KJSONElement& operator=(const KJSONElement&) = default;

    /// A new empty object or array that belongs to no tree until it is appended.
    static KJSONElement createObject(const QString& name);
    static KJSONElement createArray(const QString& name);

    const QString& getName() const { return _name; }
    int getType() const { return _type; }
    const QVariant& getValue() const { return _value; }
    bool isOk() const { return _json != nullptr; }

    // Reading
    bool isNull() const;
    bool isBool() const;
    bool isArray() const;
    bool isString() const;
    bool isEmpty() const;
    bool toBool() const;
    int toInt() const;
    double toDouble() const;
    QString toString() const;
    QStringList toStringList() const;
    KJSONElement namedObject(const QString& name) const;
    bool hasObject(const QString& name) const;
    KJSONElement arrayItem(int index) const;
    int arraySize() const;
    QString objectName() const;

    /// Child walk: firstChild() on the parent, then nextChild() on the same
    /// parent until the returned element is not ok.
    KJSONElement firstChild();
    KJSONElement nextChild();

    // Building; each returns this element for chaining.
    KJSONElement& append(const KJSONElement& e);
    KJSONElement& arrayAppend(const KJSONElement& e);
    KJSONElement& append(const QString& name, const QStringList& list);
    KJSONElement& appendNumber(const QString& name, double value);
    KJSONElement& append(const QString& name, int value);
    KJSONElement& append(const QString& name, long value);
    KJSONElement& append(const QString& name, unsigned long value);
    KJSONElement& append(const QString& name, const QString& value);
    KJSONElement& append(const QString& name, const char* value);
    KJSONElement& arrayAppend(const QString& value);
    KJSONElement& arrayAppend(int value);
    KJSONElement& appendNull(const QString& name);
    KJSONElement& arrayAppendNull();

    // Printing
    QString format(bool formatted) const;
    /// The same text as `format`, allocated with malloc; the caller frees it.
    char* formatRaw(bool formatted) const;

private:
    cJSON* node() const;
    cJSON* makeNode(const KJSONElement& e, bool wholeNumbers) const;
    cJSON* findMember(const QString& name) const;

    cJSON* _json;
    int _type;
    QString _name;
    QVariant _value;
    cJSON* _walker;
};

#endif // KJSONELEMENT_H
