#ifndef NCADIRECTIVEDETAILS_H
#define NCADIRECTIVEDETAILS_H

#include <QString>

/// What the extension map says of one directive.
struct NCADirectiveDetails
{
    QString name;
    /// The daemon entry the directive belongs to; empty for an extension's directive.
    QString daemon;
    /// The extension entry the directive belongs to; empty for a daemon's directive.
    QString extension;
    /// The owning entry's ini file name.
    QString iniFile;
    bool requiresRestart = true;
    QString defaultValue;
};

#endif // NCADIRECTIVEDETAILS_H
