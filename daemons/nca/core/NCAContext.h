#ifndef NCACONTEXT_H
#define NCACONTEXT_H

/// The daemon's state that every task copies and passes on to its events.
struct NCAContext
{
    /// Set while all applications are being redeployed (between events 70 and 71).
    bool appsRedeployInProgress = false;
};

#endif // NCACONTEXT_H
