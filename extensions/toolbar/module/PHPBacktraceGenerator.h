#ifndef PHPBACKTRACEGENERATOR_H
#define PHPBACKTRACEGENERATOR_H

#include "IBacktraceGenerator.h"

/// The toolbar store's source of PHP backtraces: the current call stack as
/// the hook layer's JSON frames.
class PHPBacktraceGenerator : public IBacktraceGenerator
{
public:
    explicit PHPBacktraceGenerator(int maxFrames) : IBacktraceGenerator(maxFrames) {}
    /// Empty when the stack cannot be read.
    QString generate() override;
    void currentFileLine(QByteArray& file, int& line) override;
};

#endif // PHPBACKTRACEGENERATOR_H
