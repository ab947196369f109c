#ifndef NCADBRECORD_H
#define NCADBRECORD_H

class KDbConnectionPtr;

/// Base of the node daemon's records kept in the database: each writes itself
/// through a connection; removing is optional.
class NCADBRecord
{
public:
    virtual ~NCADBRecord();
    /// Writes the record. Throws KException.
    virtual void update(KDbConnectionPtr conn) = 0;
    /// Removes the record; records that are never removed keep this, which
    /// changes nothing.
    virtual void remove(KDbConnectionPtr conn);
};

#endif // NCADBRECORD_H
