#include "JqStoreConfig.h"

#include "KDbInitData.h"
#include "KException.h"

#include <QtCore/QMutex>

JqStoreConfig* JqStoreConfig::_instance = nullptr;
const char* const JqStoreConfig::SecretMask = "******";

bool JqStoreConfig::isSecretDirective(const QString& name)
{
    return name == QLatin1String("password") || name.endsWith(QLatin1String(".password"));
}

JqStoreConfig* JqStoreConfig::instance()
{
    return _instance;
}

void JqStoreConfig::setInstance(JqStoreConfig* config)
{
    _instance = config;
}

QString JqStoreConfig::dbSettingsOrigin() const
{
    return KDbInitData::databaseIni();
}

int JqStoreConfig::getNumValue(const QByteArray& name) const
{
    throw KException(QStringLiteral("No directive %1 in this configuration").arg(QString::fromLatin1(name)));
}

bool JqStoreConfig::getBoolValue(const QByteArray& name) const
{
    return getNumValue(name) != 0;
}

QMutex& JqStoreConfig::mutex()
{
    static QMutex shared;
    return shared;
}
