#ifndef NCADIRECTIVEINFO_H
#define NCADIRECTIVEINFO_H

#include <QString>

/// One directive of a change request: name, value and ini section.
struct NCADirectiveInfo
{
    QString name;
    QString value;
    QString section;
};

#endif // NCADIRECTIVEINFO_H
