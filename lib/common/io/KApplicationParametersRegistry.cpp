#include "KApplicationParametersRegistry.h"
#include "KIniFileValuesManager.h"
#include "KParametersRegistry.h"

#include <QtCore/QFileInfo>
#include <QtCore/QVariant>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

KApplicationParametersRegistry::KApplicationParametersRegistry(const QString& moduleName, const QString& descriptorXml,
                                                               const QStringList& paths)
    : KApplicationParametersRegistry(moduleName,
                                     std::unique_ptr<KParametersRegistry>(new KParametersRegistry(descriptorXml)), paths)
{
}

KApplicationParametersRegistry::KApplicationParametersRegistry(const QString& moduleName,
                                                               std::unique_ptr<KParametersRegistry> registry,
                                                               const QStringList& paths)
    : _moduleName(moduleName), _registry(nullptr), _valuesManager(nullptr)
{
    std::unique_ptr<KIniFileValuesManager> values(new KIniFileValuesManager(paths, registry->getParametersHash()));
    registry->addParameterValuesManager(values.get());
    _registry = registry.release();
    _valuesManager = values.release();
}

KApplicationParametersRegistry::KApplicationParametersRegistry(GlobalDirectives, const QString& descriptorXml,
                                                               const QString& globalsFile,
                                                               const QStringList& readBefore)
    : KApplicationParametersRegistry(QStringLiteral("kovo"), descriptorXml, QStringList(readBefore) << globalsFile)
{
    readsGlobalDirectivesOf(globalsFile);
}

KApplicationParametersRegistry::KApplicationParametersRegistry(GlobalDirectives,
                                                               const QList<KParameterDescriptor>& declarations,
                                                               const QString& globalsFile)
    : KApplicationParametersRegistry(QStringLiteral("kovo"),
                                     std::unique_ptr<KParametersRegistry>(new KParametersRegistry(declarations)),
                                     {globalsFile})
{
    readsGlobalDirectivesOf(globalsFile);
}

void KApplicationParametersRegistry::readsGlobalDirectivesOf(const QString& globalsFile)
{
    _globalDirectives = true;
    _globalsFile = QFileInfo(globalsFile).absoluteFilePath();
}

KApplicationParametersRegistry::~KApplicationParametersRegistry()
{
    delete _registry;
    delete _valuesManager;
}

QString KApplicationParametersRegistry::getFullParameterName(const QString& shortName) const
{
    return QStringLiteral("%1.%2").arg(_moduleName, shortName);
}

QString KApplicationParametersRegistry::fullName(const QString& name, bool isFullName) const
{
    return isFullName ? name : getFullParameterName(name);
}

namespace
{
const QStringList& boolWords()
{
    static const QStringList words{QStringLiteral("1"),  QStringLiteral("0"),  QStringLiteral("yes"),
                                   QStringLiteral("no"), QStringLiteral("on"), QStringLiteral("off")};
    return words;
}

bool isTrueWord(const QString& text)
{
    const QString lower = text.toLower();
    return lower == QLatin1String("1") || lower == QLatin1String("yes") || lower == QLatin1String("on");
}

/// Whether the text converts to the declared type as the registry's reads
/// convert it.
bool converts(const KParameterDescriptor& descriptor, const QString& text)
{
    bool ok = true;
    switch (descriptor.type()) {
    case QVariant::Int: {
        const qlonglong whole = QVariant(text).toLongLong(&ok);
        return ok && whole >= std::numeric_limits<int>::min() && whole <= std::numeric_limits<int>::max();
    }
    case QVariant::Double:
        QVariant(text).toDouble(&ok);
        return ok;
    case QVariant::Bool:
        return boolWords().contains(text.toLower());
    default:
        return true;
    }
}

/// What a global directive whose value does not convert reads as.
QString readInsteadOf(const KParameterDescriptor& descriptor)
{
    return converts(descriptor, descriptor.defaultValue()) ? descriptor.defaultValue() : QStringLiteral("0");
}
} // namespace

bool KApplicationParametersRegistry::readsInstead(const QString& full, QString* instead) const
{
    if (!_globalDirectives)
        return false;
    const KParameterDescriptor descriptor = _registry->findParameterDescriptor(full);
    if (converts(descriptor, _valuesManager->getValue(full)))
        return false;
    *instead = readInsteadOf(descriptor);
    return true;
}

void KApplicationParametersRegistry::getValue(const QString& name, QString& value, bool isFullName) const
{
    _registry->getValue(fullName(name, isFullName), value);
}

void KApplicationParametersRegistry::getValue(const QString& name, int& value, bool isFullName) const
{
    const QString full = fullName(name, isFullName);
    _registry->getValue(full, value);
    QString instead;
    if (readsInstead(full, &instead))
        value = instead.toInt();
}

void KApplicationParametersRegistry::getValue(const QString& name, bool& value, bool isFullName) const
{
    const QString full = fullName(name, isFullName);
    QString instead;
    if (readsInstead(full, &instead)) {
        value = isTrueWord(instead);
        return;
    }
    _registry->getValue(full, value);
}

void KApplicationParametersRegistry::getValue(const QString& name, double& value, bool isFullName) const
{
    const QString full = fullName(name, isFullName);
    _registry->getValue(full, value);
    QString instead;
    if (readsInstead(full, &instead))
        value = instead.toDouble();
}

bool KApplicationParametersRegistry::contains(const QByteArray& name, bool isFullName) const
{
    return _registry->isParameterRegistered(fullName(QString::fromLocal8Bit(name), isFullName));
}

namespace
{
/// What is wrong with the value for its declaration, with the value used;
/// empty when nothing is. Conversions as the registry's reads do them; with
/// `takesDefault` a wrong value is replaced by the declared default, with
/// `unconvertedTakesDefault` (the global directives) one that does not convert.
QString valueProblem(const KParameterDescriptor& descriptor, const QString& value, bool takesDefault = false,
                     bool unconvertedTakesDefault = false)
{
    const QString given = QStringLiteral("%1=%2").arg(descriptor.name(), value);
    const QString theDefault = QStringLiteral("the default %1").arg(descriptor.defaultValue());
    QString unconverted = takesDefault ? theDefault : QStringLiteral("0");
    if (unconvertedTakesDefault)
        unconverted = converts(descriptor, descriptor.defaultValue()) ? theDefault : QStringLiteral("0");
    bool ok = true;
    double number = 0;
    switch (descriptor.type()) {
    case QVariant::Int: {
        if (!converts(descriptor, value))
            return QStringLiteral("%1 is not a whole number; %2 is used").arg(given, unconverted);
        number = double(QVariant(value).toLongLong());
        break;
    }
    case QVariant::Double:
        number = QVariant(value).toDouble(&ok);
        if (!ok)
            return QStringLiteral("%1 is not a number; %2 is used")
                .arg(given, unconvertedTakesDefault ? unconverted : QStringLiteral("0"));
        break;
    case QVariant::Bool:
        if (converts(descriptor, value))
            return QString();
        if (unconvertedTakesDefault)
            return QStringLiteral("%1 is not one of 1, 0, yes, no, on, off; %2 is used").arg(given, unconverted);
        return QStringLiteral("%1 is not one of 1, 0, yes, no, on, off; reading it fails").arg(given);
    default:
        break;
    }
    // The default is what the declaration itself gives, in range or not.
    if (value == descriptor.defaultValue())
        return QString();
    const QString used = takesDefault ? theDefault : value;
    const QStringList allowed = descriptor.allowedValues();
    if (!allowed.isEmpty() && !allowed.contains(value))
        return QStringLiteral("%1 is not one of %2; %3 is used").arg(given, allowed.join(QStringLiteral(", ")), used);
    if (descriptor.type() == QVariant::Int || descriptor.type() == QVariant::Double) {
        bool bounded = false;
        const double minimum = descriptor.rangeMinimum().toDouble(&bounded);
        const bool belowMinimum = bounded && number < minimum;
        const double maximum = descriptor.rangeMaximum().toDouble(&bounded);
        const bool aboveMaximum = bounded && number > maximum;
        if (belowMinimum || aboveMaximum) {
            QString range = QStringLiteral("%1 to %2").arg(descriptor.rangeMinimum(), descriptor.rangeMaximum());
            if (descriptor.rangeMaximum().isEmpty())
                range = QStringLiteral("at least %1").arg(descriptor.rangeMinimum());
            else if (descriptor.rangeMinimum().isEmpty())
                range = QStringLiteral("at most %1").arg(descriptor.rangeMaximum());
            return QStringLiteral("%1 lies outside its range (%2); %3 is used").arg(given, range, used);
        }
    }
    return QString();
}

QString skippedLineProblem(const KPhpIniParser::SkippedLine& skipped)
{
    switch (skipped.kind) {
    case KPhpIniParser::SkippedLine::NoEquals:
        return QStringLiteral("\"%1\" is no name=value line; it is not used").arg(skipped.text);
    case KPhpIniParser::SkippedLine::UnclosedQuote:
        return QStringLiteral("%1: the value's double quote is not closed; the line is not used").arg(skipped.text);
    case KPhpIniParser::SkippedLine::Section:
        break;
    }
    return QStringLiteral("%1: this file has no sections; the lines after it are read as if it were not there")
        .arg(skipped.text);
}
} // namespace

int KApplicationParametersRegistry::levelValue(const QString& name) const
{
    const QString full = getFullParameterName(name);
    {
        const QMutexLocker locked(&_levelsLock);
        _levels.insert(full);
    }
    const KParameterDescriptor descriptor = _registry->findParameterDescriptor(full);
    QString text = _valuesManager->getValue(full);
    if (!valueProblem(descriptor, text, true).isEmpty())
        text = descriptor.defaultValue();
    return text.toInt();
}

QStringList KApplicationParametersRegistry::checkValues(const QStringList& alsoKnown) const
{
    const QString prefix = _moduleName + QLatin1Char('.');
    const auto readElsewhere = [&alsoKnown](const QString& name) {
        for (const QString& known : alsoKnown) {
            if (known.endsWith(QLatin1Char('.')) ? name.startsWith(known) : name == known)
                return true;
        }
        return false;
    };
    // (file's place, line, text): the problems of one file come by line.
    struct Problem
    {
        int file;
        int line;
        QString text;
    };
    QStringList files;
    std::vector<Problem> problems;
    QSet<QString> levels;
    {
        const QMutexLocker locked(&_levelsLock);
        levels = _levels;
    }
    const auto add = [&files, &problems](const QString& file, int line, const QString& text) {
        if (!files.contains(file))
            files.append(file);
        problems.push_back(
            {int(files.indexOf(file)), line, QStringLiteral("%1:%2: %3").arg(file, QString::number(line), text)});
    };
    for (const KIniFileValuesManager::FileValue& entry : _valuesManager->fileValues()) {
        if (readElsewhere(entry.name))
            continue;
        // The global directives file holds names that other components read.
        if (!entry.name.startsWith(prefix)) {
            // A directory holds the files of many modules.
            if (_globalDirectives || !_valuesManager->isNamedFile(entry.file))
                continue;
            add(entry.file, entry.line,
                QStringLiteral("%1 does not begin with %2; its value is not used").arg(entry.name, prefix));
            continue;
        }
        if (!_registry->isParameterRegistered(entry.name)) {
            if (_globalDirectives)
                continue;
            add(entry.file, entry.line,
                QStringLiteral("%1 is no directive of %2; its value is not used").arg(entry.name, _moduleName));
            continue;
        }
        const QString problem = valueProblem(_registry->findParameterDescriptor(entry.name), entry.value,
                                             levels.contains(entry.name), _globalDirectives);
        if (!problem.isEmpty())
            add(entry.file, entry.line, problem);
    }
    for (const KIniFileValuesManager::FileSkippedLine& skipped : _valuesManager->skippedLines()) {
        // The files read before the global directives file are their component's to check.
        if (_globalDirectives ? skipped.file == _globalsFile : _valuesManager->isNamedFile(skipped.file))
            add(skipped.file, skipped.skipped.line, skippedLineProblem(skipped.skipped));
    }
    std::stable_sort(problems.begin(), problems.end(), [](const Problem& a, const Problem& b) {
        return a.file != b.file ? a.file < b.file : a.line < b.line;
    });
    QStringList texts;
    for (const Problem& problem : problems)
        texts << problem.text;
    return texts;
}

QString KApplicationParametersRegistry::globalValueProblem(const KParameterDescriptor& declaration,
                                                          const QString& value, QString* readAs)
{
    *readAs = converts(declaration, value) ? value : readInsteadOf(declaration);
    return valueProblem(declaration, value, false, true);
}

void KApplicationParametersRegistry::warnOfProblems(KDebug::StreamId log, const QStringList& alsoKnown) const
{
    for (const QString& problem : checkValues(alsoKnown)) {
        KLOG(log, KDebug::KWARNING) << problem;
        // Also said where the operator who started the daemon looks, whatever the log's level.
        if (log != KDebug::STDERR)
            KLOG(KDebug::STDERR, KDebug::KWARNING) << problem;
    }
}

INI_VALUES_LIST_t KApplicationParametersRegistry::getValuesList() const
{
    const QByteArray prefix = _moduleName.toLocal8Bit() + '.';
    INI_VALUES_LIST_t result;
    for (const auto& pair : _valuesManager->getValuesList()) {
        if (pair.first.startsWith(prefix))
            result.append(qMakePair(pair.first.mid(prefix.size()), pair.second));
    }
    return result;
}
