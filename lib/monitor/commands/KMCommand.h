#ifndef KMCOMMAND_H
#define KMCOMMAND_H

#include <QtCore/QVariantMap>

/// One command for the event daemon's commands socket: a type and named values.
class KMCommand
{
public:
    enum COMMAND_TYPES_t : qint32
    {
        CT_NONE = 0,
        CT_FIRST = CT_NONE,
        CT_DELETE_ISSUE = 1,
        CT_DELETE_ISSUES = 2,
        CT_DELETE_ALL_EVENTS = 3,
        CT_CHANGE_ISSUE_STATUS = 4,
        CT_CHANGE_ISSUES_STATUS = 5,
        CT_RELOAD_CONFIGURATION = 6,
        CT_DELETE_ISSUE_FROM_CACHE = 7,
        CT_DELETE_MULTIPLE_ISSUE_FROM_CACHE = 8,
        CT_NO_OP = 9,
        CT_LAST = 10,
        NUM_OF_COMMAND_TYPES = CT_LAST
    };

    void setType(COMMAND_TYPES_t type) { _type = type; }
    COMMAND_TYPES_t getType() const { return _type; }
    /// Replaces an earlier value of the same name.
    void addData(const QString& name, const QVariant& value) { _data.insert(name, value); }
    const QVariantMap& getData() const { return _data; }
    QVariantMap& getData() { return _data; }

private:
    COMMAND_TYPES_t _type = CT_NONE;
    QVariantMap _data;
};

#endif // KMCOMMAND_H
