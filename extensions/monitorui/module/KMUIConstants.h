#ifndef KMUICONSTANTS_H
#define KMUICONSTANTS_H

/// Registers the issues module's PHP constants (KM_*) with the module number.
void kmRegisterConstants(int moduleNumber);

#endif // KMUICONSTANTS_H
