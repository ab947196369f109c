#ifndef KDBMYSQLCLIENTWAIT_H
#define KDBMYSQLCLIENTWAIT_H

/// The part of a daemon's MySQL waits at a stop (KDbMysqlWait) that lives in
/// the client library: its wait hook, through which every connection of the
/// process waits for its server in slices that let a stop end the wait.
/// Only the daemons link it, so that the engine extensions, which open no
/// MySQL connection of their own through it, do not load the client library.
class KDbMysqlClientWait
{
public:
    /// Puts the hook under KDbMysqlWait; a daemon calls it before its first
    /// MySQL connection opens (its service's constructor does).
    static void install();
};

#endif // KDBMYSQLCLIENTWAIT_H
