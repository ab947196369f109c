#ifndef IBACKTRACEGENERATOR_H
#define IBACKTRACEGENERATOR_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// Base of the generator that gives the toolbar store the current call stack
/// as text. It keeps a frame limit and which kinds of entries get a backtrace.
class IBacktraceGenerator
{
public:
    enum eCollectBtFlags
    {
        kBtCollectNone = 1,
        kBtCollectSqlQueries = 2,
        kBtCollectErrorsAndWarnings = 4,
        kBtCollectDefault = 6
    };

    explicit IBacktraceGenerator(int maxFrames) : _maxFrames(maxFrames) {}
    virtual ~IBacktraceGenerator() = default;

    /// The current call stack as text (at most maxFrames() frames).
    virtual QString generate() = 0;
    /// The file and line being executed.
    virtual void currentFileLine(QByteArray& file, int& line) = 0;

    int maxFrames() const { return _maxFrames; }
    void enableFlag(eCollectBtFlags flag, bool enable)
    {
        if (enable)
            _flags |= flag;
        else
            _flags &= ~int(flag);
    }
    bool hasFlag(eCollectBtFlags flag) const { return (_flags & flag) == flag; }

private:
    int _maxFrames;
    int _flags = kBtCollectDefault;
};

#endif // IBACKTRACEGENERATOR_H
