#ifndef KCLIENTDATA_H
#define KCLIENTDATA_H

/// Base of the objects a raiser attaches to a bus event.
class KClientData
{
public:
    virtual ~KClientData() = default;
};

#endif // KCLIENTDATA_H
