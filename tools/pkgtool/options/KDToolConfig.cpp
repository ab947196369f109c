/*
 * Parses a command line against a table of declared options and renders the same table as usage
 * text. Declarations go into a hash plus a list of names that keeps their order; descriptions form
 * a separate list that only the long usage follows. Parsing first collects what was given, then
 * lets a help option end it early, and only then checks required options and fills in defaults.
 * The outcome is left in the error code and text, which a caller reads after each parse.
 */
#include "KDToolConfig.h"

// Indexed by ErrorCode, so the texts must stay in the order of its values: UnexpectedParam is 2
// and takes the third.
const char* const KDToolConfig::ERROR_FORMATS[3] = {
    "Success",
    "Missing param --%1",
    "Unexpected param --%1",
};

void KDToolConfig::expectArg(const QString& name, ArgType type, const QVariant& defaultValue,
                             const QString& valueName, int options)
{
    ArgAttr attr;
    attr.type = type;
    attr.defaultValue = defaultValue;
    attr.options = options;
    attr.valueName = valueName;
    // A second declaration replaces the attributes but keeps the option's first place in the
    // order.
    if (!_args.contains(name))
        _order.append(name);
    _args.insert(name, attr);
}

void KDToolConfig::setDescription(const QString& name, const QString& text)
{
    // Not checked against the declared options: a name described twice is listed twice by usage().
    _descriptions.append(qMakePair(name, text));
}

bool KDToolConfig::textToBool(const QString& text)
{
    // Anything else counts as true, "no" and "00" included; "FALSE" is false, since case is
    // ignored for that word.
    return !(text.isEmpty() || text == QLatin1String("0") || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

void KDToolConfig::fail(ErrorCode code, const QString& name)
{
    _errorCode = code;
    _errorString = QString::fromLatin1(ERROR_FORMATS[code]).arg(name);
}

// `values` is not touched until the whole line has been read, so an unexpected option leaves it as
// it was. When an option is repeated, the last one wins.
QStringList KDToolConfig::cmdLineParse(QVariantMap& values, int argc, const char* const* argv)
{
    _errorCode = Success;
    _errorString.clear();
    QStringList positional;
    QVariantMap given;

    for (int i = 1; i < argc; ++i) {
        const QString word = QString::fromUtf8(argv[i]);
        // A word with a single dash, such as "-x", is positional too.
        if (!word.startsWith(QLatin1String("--"))) {
            positional.append(word);
            continue;
        }
        QString name = word.mid(2);
        const auto declared = _args.constFind(name);
        // Only the bare name matches here. "--lint=0" is looked up as "lint=0", is not found, and
        // goes on to be split below.
        if (declared != _args.constEnd() && declared->type == Boolean) {
            given.insert(name, 1);
            continue;
        }
        QString value;
        // Split at the first equals sign: "--schema=a=b" gives the value "a=b".
        const int eq = name.indexOf(QLatin1Char('='));
        if (eq >= 0) {
            value = name.mid(eq + 1);
            name.truncate(eq);
        } else if (i + 1 < argc) {
            // The next word is taken whatever it looks like, even with leading dashes; at the end
            // of the line the value stays empty.
            value = QString::fromUtf8(argv[++i]);
        }
        // Looked up again, because the name may have been cut at the equals sign.
        const auto attr = _args.constFind(name);
        if (attr == _args.constEnd()) {
            fail(UnexpectedParam, name);
            positional.clear();
            return positional;
        }
        if (attr->type == Boolean)
            given.insert(name, textToBool(value));
        else
            given.insert(name, value);
    }

    // Help ends the parse before the required options are checked, so it can be asked for without
    // them.
    for (const QString& name : _order) {
        if ((_args.constFind(name)->options & HelpOption) && given.contains(name)) {
            values.insert(name, given.value(name));
            return positional;
        }
    }

    // Stops at the first missing option in declaration order; those before it are already in
    // `values`. An option that is neither given, required nor defaulted gets no entry.
    for (const QString& name : _order) {
        const ArgAttr& attr = *_args.constFind(name);
        if (given.contains(name)) {
            values.insert(name, given.value(name));
        } else if (attr.options & Required) {
            fail(MissingParam, name);
            break;
        } else if (attr.options & HasDefault) {
            values.insert(name, attr.defaultValue);
        }
    }
    return positional;
}

QString KDToolConfig::shortUsage() const
{
    QStringList items;
    QStringList help;
    // Both the number of required options so far and the place for the next one: they stay ahead
    // of the optional ones, in declaration order.
    int required = 0;
    for (const QString& name : _order) {
        const ArgAttr& attr = *_args.constFind(name);
        QString item = QStringLiteral("--%1").arg(name);
        if (attr.type != Boolean)
            item += QStringLiteral("=<%1>").arg(attr.valueName);
        if (attr.options & HelpOption)
            help.append(item);
        else if (attr.options & Required)
            items.insert(required++, item);
        else
            items.append(QStringLiteral("[%1]").arg(item));
    }
    // Help options lead, as in "--help | [--src-dir=<directory>] ...".
    if (!help.isEmpty())
        items.prepend(help.join(QLatin1String(" | ")) + QLatin1String(" |"));
    return items.join(QLatin1Char(' '));
}

QString KDToolConfig::usage() const
{
    QStringList entries;
    for (const auto& description : _descriptions) {
        QString head = description.first;
        const auto attr = _args.constFind(description.first);
        // Booleans show the bare name, others name and value: "--schema=xsd-file". A described but
        // undeclared name gets an equals sign with nothing after it.
        if (attr == _args.constEnd() || attr->type != Boolean)
            head += QLatin1Char('=') + (attr == _args.constEnd() ? QString() : attr->valueName);
        entries.append(QStringLiteral("--%1\n%2").arg(head, description.second));
    }
    return entries.join(QLatin1Char('\n'));
}
