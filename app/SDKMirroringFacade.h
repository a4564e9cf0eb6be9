#pragma once

#include "app/MirroringFacade.h"

#include <QObject>

#include <memory>

// The shell's SDK side on the real SDK: KelvoroTV and the devices-and-media
// facade's single instance.
class SDKMirroringFacade final : public MirroringFacade {
public:
    SDKMirroringFacade();
    ~SDKMirroringFacade() override;

    void startWithDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate) override;
    void observe(PropertyObserver observer) override;
    std::vector<MirroringDevice> detectedMediaRenderers() override;
    void playMediaOnDevice(const QString& url, const MirroringDevice& device) override;
    void stopMediaOnDevice(const MirroringDevice& device) override;
    int32_t transportState() const override;
    double trackPosition() const override;
    bool networkAvailable() const override;

private:
    std::unique_ptr<QObject> context_;  // ends the observation with this object
};
