#pragma once

#include "KVRCommon/WebServiceAccess/KVRWebMethodCall.h"

#include <QStringList>

// The web service's address: a base URL such as "https://host:8042"
// (http or https). It has no built-in value; with none set, web calls are
// off: each is logged and completes with status 4 without a connection.
inline const QString KVRWebServiceURLKey = QStringLiteral("KVRWebServiceURL");

// What a device report carries.
struct KVRDeviceReport {
    std::optional<QString> modelName;
    std::optional<QString> modelNumber;
    std::optional<QString> deviceType;
    std::optional<QString> manufacturer;
    std::optional<QString> modelURL;
    std::optional<QString> modelDescription;
    QStringList supportedFormats;
    QStringList services;
    std::optional<QString> uuid;
};

// The calls of the SDK's web service, under "<base URL>/axis2/services".
class KVRDLNAWebMethodCall : public KVRWebMethodCall {
public:
    using KVRWebMethodCall::KVRWebMethodCall;

    // GET "UserDirectory/getPlistByVersion?version=9999"; result: the return texts.
    static std::shared_ptr<KVRDLNAWebMethodCall> getRendererCapabilities();
    // POST "DeviceDirectory/addDeviceSDK" with the device's fields as a form;
    // result: one KVRPair.
    static std::shared_ptr<KVRDLNAWebMethodCall> addDeviceSDK(const KVRDeviceReport& device);

    // The service URL from the setting, or nothing when unset or not http(s).
    static std::optional<QString> serviceURL();

    void perform() override;
};
