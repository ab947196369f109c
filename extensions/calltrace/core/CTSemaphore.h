#ifndef CTSEMAPHORE_H
#define CTSEMAPHORE_H

#include <memory>

class KSemaphore;

/// A PHP process's hold on the counting semaphore that bounds how many
/// processes of the installation have a trace buffer at a time. A process
/// holds at most one unit; it is taken with undo, so a process that dies
/// gives it back.
class CTSemaphore
{
public:
    /// `sem` (owned) is the shared semaphore, or null while it is not set up
    /// (or never is, under FastCGI other than php-fpm). A dummy guard grants
    /// every request and touches no semaphore.
    CTSemaphore(KSemaphore* sem, bool isDummySemaphore);
    /// Gives a held unit back.
    ~CTSemaphore();

    /// Takes a unit without waiting: true when this process may use a trace buffer.
    bool tryLock();
    /// Gives the held unit back, if any.
    void release();

    bool isLocked() const { return _locked; }

private:
    CTSemaphore(const CTSemaphore&) = delete;
    CTSemaphore& operator=(const CTSemaphore&) = delete;

    bool _locked;
    std::unique_ptr<KSemaphore> _sem;
    bool _isDummySemaphore;
};

#endif // CTSEMAPHORE_H
