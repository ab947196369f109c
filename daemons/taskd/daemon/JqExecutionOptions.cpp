#include "JqExecutionOptions.h"

#include "JqHelpers.h"
#include "JqJsonParser.h"

namespace
{
QString textOf(const JqText& text)
{
    return text.isNone() ? QString() : QString::fromUtf8(text.text, text.length);
}
} // namespace

void JqExecutionOptions::fromJsonParser(const JqJsonParser& request)
{
    validateSsl = request.validateSsl;
    executable = textOf(request.executable);
    nodeName = textOf(request.nodeName);
    workingDir = textOf(request.workingDir);
    env.clear();
    for (const JqJsonParser::EnvPair& pair : request.env)
        env.append(qMakePair(pair.name.toByteArray(),
                             pair.value.isNone() ? QByteArray() : pair.value.toByteArray()));
}

QByteArray JqExecutionOptions::toJson() const
{
    QByteArray json = "{\"validate_ssl\":" + QByteArray::number(validateSsl);
    if (!env.isEmpty()) {
        json += ",\"env\":{";
        for (int i = 0; i < env.size(); ++i) {
            if (i)
                json += ", ";
            json += jsonString(env.at(i).first) + ':' + jsonString(env.at(i).second);
        }
        json += '}';
    }
    const QPair<const char*, const QString*> texts[] = {
        {"node_name", &nodeName}, {"working_dir", &workingDir}, {"executable", &executable}};
    for (const auto& text : texts)
        if (!text.second->isEmpty())
            json += ",\"" + QByteArray(text.first) + "\":" + jsonString(text.second->toUtf8());
    json += '}';
    return json;
}
