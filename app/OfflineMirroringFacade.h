#pragma once

#include "app/MirroringFacade.h"

// The shell's SDK side while the program is built without renderer
// control: it takes the delegate, lists only the placeholder for this
// computer and plays nowhere. The program starts and quits normally and
// shows no television.
class OfflineMirroringFacade final : public MirroringFacade {
public:
    void startWithDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate) override;
    void observe(PropertyObserver observer) override { observer_ = std::move(observer); }
    std::vector<MirroringDevice> detectedMediaRenderers() override;
    void playMediaOnDevice(const QString& url, const MirroringDevice& device) override;
    void stopMediaOnDevice(const MirroringDevice& device) override {}
    int32_t transportState() const override { return kTransportStopped; }
    double trackPosition() const override { return 0; }

private:
    PropertyObserver observer_;
};
