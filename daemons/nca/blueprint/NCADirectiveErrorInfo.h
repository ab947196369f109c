#ifndef NCADIRECTIVEERRORINFO_H
#define NCADIRECTIVEERRORINFO_H

#include <QString>

/// One mismatch between the blueprint and an ini file.
struct NCADirectiveErrorInfo
{
    QString name;
    /// The blueprint's value.
    QString diskValue;
    /// The value in the file, or the directive's default when the file lacks it.
    QString foundValue;
    QString iniFile;
};

#endif // NCADIRECTIVEERRORINFO_H
