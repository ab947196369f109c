#ifndef REQBARSTREAMWRAPPERS_H
#define REQBARSTREAMWRAPPERS_H

/// Stream I/O timing: the openers of the URL wrappers and the factories of
/// the socket transports are replaced for the process, and the operations
/// tables of the streams they open are patched in place for the length of a
/// request, so every stream call is timed as local or network I/O.
class ReqbarStreamWrappers
{
public:
    /// Installs the openers and factories; entries already ours are left alone.
    static void init();
    /// Puts back every operations table patched in this request.
    static void unwrapStreamOps();
    /// The replaced openers and factories stay for the life of the process.
    static void release() {}
    /// Operations tables patched now (for tests).
    static int wrappedTables();
};

#endif // REQBARSTREAMWRAPPERS_H
