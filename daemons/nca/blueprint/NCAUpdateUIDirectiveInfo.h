#ifndef NCAUPDATEUIDIRECTIVEINFO_H
#define NCAUPDATEUIDIRECTIVEINFO_H

#include "KScanDirDirectiveValue.h"

#include <QtCore/QString>

/// A change of GUI directives as the GUI sends it: one ini file and the
/// directives to set in it, as a JSON object
/// {"filename": ..., "directives": [{"name", "section", "value"}, ...]}.
/// A text that cannot be read whole is logged; what was read before the
/// fault is kept and the record stays not valid.
class NCAUpdateUIDirectiveInfo
{
public:
    explicit NCAUpdateUIDirectiveInfo(const QString& text);
    virtual ~NCAUpdateUIDirectiveInfo();

    QString _fileName;
    KScanDirDirectiveValueExList_t _entries;
    bool _valid;
};

#endif // NCAUPDATEUIDIRECTIVEINFO_H
