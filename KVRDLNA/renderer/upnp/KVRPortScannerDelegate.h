#pragma once

#include <QString>

// Receives what the port scanner found: a renderer's bare UUID and the URL
// of the description that named it.
class KVRPortScannerDelegate {
public:
    virtual ~KVRPortScannerDelegate() = default;
    virtual void inspectDeviceFromPortScannerWithUUIDUrl(const QString& uuid, const QString& url) = 0;
};
