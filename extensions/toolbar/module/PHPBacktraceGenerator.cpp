#include "PHPBacktraceGenerator.h"

#include "KException.h"
#include "PHPFunction.h"

QString PHPBacktraceGenerator::generate()
{
    try {
        return PHPFunction::getBacktrace(maxFrames());
    } catch (const KException&) {
        return QString();
    }
}

void PHPBacktraceGenerator::currentFileLine(QByteArray& file, int& line)
{
    QString name;
    PHPFunction::getCurrentFileLine(name, line);
    file = name.toLocal8Bit();
}
