#ifndef NCAPORTVALIDATOR_H
#define NCAPORTVALIDATOR_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

#include <set>

class KovoServerInfo;
class NCADirectiveLoader;

/// The ports the product itself uses, collected once at construction from
/// fixed values, the directive blueprint, the database settings file and the
/// job queue's binding. A new virtual host must not listen on one of them.
class NCAPortValidator
{
public:
    /// Reads the blueprint through `directives`, or through NCADirectives
    /// when none is given.
    NCAPortValidator(KDbConnectionPtr conn, const KovoServerInfo* info,
                     const NCADirectiveLoader* directives = nullptr);
    virtual ~NCAPortValidator();

    /// True when the port is not reserved.
    bool isValid(int port) const;
    /// The blueprint's value of a common directive, or the default.
    int getPortFromDatabase(const QString& name, int defaultPort) const;

    const std::set<int>& reservedPorts() const { return _ports; }

private:
    void addJobQueuePort();

    KDbConnectionPtr _conn;
    const NCADirectiveLoader* _directives;
    std::set<int> _ports;
};

#endif // NCAPORTVALIDATOR_H
