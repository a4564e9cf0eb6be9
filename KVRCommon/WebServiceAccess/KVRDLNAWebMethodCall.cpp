/*
 * Factories for the two web-service calls, each setting a method path, a response parser and
 * parameters. perform first resolves the base address from the settings. It then either hands the
 * resolved service URL to performOnURL, or logs the skip and finishes without connecting when no
 * usable address is set.
 */
#include "KVRCommon/WebServiceAccess/KVRDLNAWebMethodCall.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/WebServiceAccess/KVRPairResponseParser.h"
#include "platform/settings/Defaults.h"

std::shared_ptr<KVRDLNAWebMethodCall> KVRDLNAWebMethodCall::getRendererCapabilities()
{
    auto call = std::make_shared<KVRDLNAWebMethodCall>(QStringLiteral("UserDirectory/getPlistByVersion"));
    call->setResponseParserClass(parserClass<WebMethodResponseParser>());
    call->addParameterWithNameValue(QStringLiteral("version"), QStringLiteral("9999"));
    return call;
}

std::shared_ptr<KVRDLNAWebMethodCall> KVRDLNAWebMethodCall::addDeviceSDK(const KVRDeviceReport& d)
{
    auto call = std::make_shared<KVRDLNAWebMethodCall>(QStringLiteral("DeviceDirectory/addDeviceSDK"));
    call->setResponseParserClass(parserClass<KVRPairResponseParser>());
    call->setHTTPMethod(QStringLiteral("POST"));
    call->addParameterWithNameValue(QStringLiteral("name"), d.modelName);
    call->addParameterWithNameValue(QStringLiteral("version"), d.modelNumber);
    call->addParameterWithNameValue(QStringLiteral("type"), d.deviceType);
    call->addParameterWithNameValue(QStringLiteral("mfc"), d.manufacturer);
    call->addParameterWithNameValue(QStringLiteral("url"), d.modelURL);
    call->addParameterWithNameValue(QStringLiteral("desc"), d.modelDescription);
    // The formats are joined into one parameter, so ["a", "b"] becomes "a,b". Each service below
    // adds its own "srvcs" parameter instead.
    call->addParameterWithNameValue(QStringLiteral("caps"), d.supportedFormats.join(','));
    for (const QString& service : d.services) call->addParameterWithNameValue(QStringLiteral("srvcs"), service);
    call->addParameterWithNameValue(QStringLiteral("udn"), d.uuid);
    return call;
}

std::optional<QString> KVRDLNAWebMethodCall::serviceURL()
{
    // value_or plus trimmed turns a missing or whitespace-only setting into an empty string, which
    // the check below rejects.
    QString base = Defaults::standard().stringForKey(KVRWebServiceURLKey).value_or(QString()).trimmed();
    const QUrl url(base, QUrl::StrictMode);
    // StrictMode parsing, plus the requirements of a non-empty host and an http or https scheme,
    // rejects relative or malformed settings.
    if (base.isEmpty() || !url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return std::nullopt;
    while (base.endsWith('/')) base.chop(1);
    // Trailing slashes were chopped above, so "x/" and "x//" both give "x/axis2/services".
    return base + QStringLiteral("/axis2/services");
}

void KVRDLNAWebMethodCall::perform()
{
    const auto url = serviceURL();
    if (!url) {
        KVRLogWithSender(KVRSender("KVRDLNAWebMethodCall", this),
                         QStringLiteral("Web service is off: no web service address (%1) is set; %2 not called.")
                             .arg(KVRWebServiceURLKey, methodName()));
        finishWithoutConnection(KVRWebMethodCallStatus::OtherError);
        return;
    }
    performOnURL(*url);
}
