#ifndef NCAJOINCLUSTERINFO_H
#define NCAJOINCLUSTERINFO_H

#include <QtCore/QString>

/// The parameters of a cluster join, carried as JSON in the extra data of a
/// join task: the cluster database's connection values, the node's address
/// and name, and the audit details of the request.
///
/// The connection values end up in kovo_database.ini and nca.ini, so a record
/// whose values could change those files' meaning (a line break, NUL or
/// double quote, a port outside 1-65535, "@" in the host or schema, which
/// would break the cluster node id) is not valid.
class NCAJoinClusterInfo
{
public:
    /// Empty texts, audit id -1, creation time 0, not valid.
    NCAJoinClusterInfo();
    /// Parses the JSON text; a text that is not JSON throws KException, any
    /// other fault leaves the record invalid with the reason in errorText.
    explicit NCAJoinClusterInfo(const QString& json);
    NCAJoinClusterInfo(const NCAJoinClusterInfo&) = default;
    NCAJoinClusterInfo& operator=(const NCAJoinClusterInfo&) = default;
    virtual ~NCAJoinClusterInfo();

    /// The seven connection values as an indented JSON object.
    QString toString() const;

    bool valid;
    QString errorText;
    QString dbSchemaName;
    QString dbType;
    QString dbPort;
    QString dbHost;
    QString dbUser;
    QString dbPassword;
    QString nodeIp;
    QString nodeName;
    int auditId;
    QString auditUserName;
    QString requestInterface;
    QString remoteAddr;
    QString auditType;
    QString baseUrl;
    int creationTime;
    QString extraData;
    bool upgradeFrom56;

private:
    /// Empty when the connection values are safe to write into ini files.
    QString unsafeValueReason() const;
};

#endif // NCAJOINCLUSTERINFO_H
