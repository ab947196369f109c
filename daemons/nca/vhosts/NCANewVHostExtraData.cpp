/*
 * Turns the JSON payload of a virtual-host request into creation records and back again. Reading
 * adds one record for each array element and raises the valid flag after the last one. Writing
 * uses the same key names that CreateData::fromJSON looks for, so the output of toJSON can be read
 * back by the first constructor.
 */
#include "NCANewVHostExtraData.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCALog.h"

NCANewVHostExtraData::NCANewVHostExtraData(const QByteArray& extraData) : valid(false)
{
    if (extraData.isEmpty()) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Received empty 'New VHost' extra data.";
        return;
    }
    try {
        const KJSONRoot root(extraData);
        const KJSONElement array = root.toElement();
        const int size = array.arraySize();
        for (int i = 0; i < size; ++i) {
            NCAVhost::CreateData data;
            const KJSONElement item = array.arrayItem(i);
            // An element that is not an object has none of the keys.
            if (item.getType() == KJSONElement::Object)
                data.fromJSON(item);
            // The record is added even when the element was no object. It then holds default
            // values, and the records keep the positions of the array's elements.
            records.append(data);
        }
        // An empty array gets here too and gives a valid payload without records.
        valid = true;
    } catch (KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Failed to parse 'New VHost' extra data." << e.what();
    }
}

NCANewVHostExtraData::NCANewVHostExtraData(const NCAVhost::CreateData& data) : records{data}, valid(true) {}

NCANewVHostExtraData::~NCANewVHostExtraData() = default;

QString NCANewVHostExtraData::toJSON() const
{
    // A boolean carries its value twice, in the QVariant and in the element type, and the two must
    // agree.
    const auto flag = [](const char* name, bool value) {
        return KJSONElement(QLatin1String(name), QVariant(value), value ? KJSONElement::True : KJSONElement::False);
    };
    KJSONRoot root(KJSONElement::Array);
    KJSONElement array = root.toElement();
    for (const NCAVhost::CreateData& data : records) {
        // Items of an array have no key, hence the empty name.
        KJSONElement item = KJSONElement::createObject(QString());
        item.append(QStringLiteral("vhostId"), data.vhostId);
        item.append(QStringLiteral("name"), data.name);
        item.append(flag("ssl_support", data.sslSupport));
        item.append(QStringLiteral("port"), data.port);
        item.append(QStringLiteral("template"), data.templateText);
        item.append(QStringLiteral("ssl_certificate"), data.sslCertificate);
        item.append(QStringLiteral("ssl_certificate_key"), data.sslCertificateKey);
        item.append(flag("forceCreate", data.forceCreate));
        item.append(QStringLiteral("ssl_certificate_chain"), data.sslCertificateChain);
        item.append(QStringLiteral("ssl_app_name"), data.sslAppName);
        item.append(flag("is_deployment", data.isDeployment));
        array.arrayAppend(item);
    }
    return array.format(true);
}
