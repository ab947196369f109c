#ifndef KPRINTABLE_H
#define KPRINTABLE_H

#include <QtCore/QString>

/// An object with a text form for log lines: streaming it into a log line
/// writes the text of toString().
class KPrintable
{
public:
    virtual QString toString() const = 0;
    virtual ~KPrintable();
};

#endif // KPRINTABLE_H
