/*
 * Test doubles for the mirroring facade and the app platform. Each override records its arguments
 * or counts its calls in public fields, and returns values a test sets beforehand. The facade
 * keeps the observer the shell registers. The test plays the television by calling the publish
 * methods or setDevices, which change the fake's state and then notify that observer with the
 * property's name. The shell reads the new value back through the getters, so the field must
 * change before the notification goes out. The platform fake holds the display callback and each
 * alert's handler so a test can fire them later.
 */
#pragma once

// A facade and a platform for the menu-bar shell that record what the shell
// asks of them and let a test play the television's part.
#include "app/AppPlatform.h"
#include "app/MirroringFacade.h"

#include <QStringList>

#include <vector>

class FakeMirroringFacade final : public MirroringFacade {
public:
    struct Call {
        QString what;  // "play" or "stop"
        QString uuid;
        QString url;
    };

    void startWithDelegate(std::shared_ptr<const KelvoroTVDelegate> d) override { delegate = std::move(d); }
    void observe(PropertyObserver o) override { observer = std::move(o); }
    std::vector<MirroringDevice> detectedMediaRenderers() override
    {
        // Returns a copy of the devices the test set, with one extra entry named iOS always at the
        // end, so two configured devices yield a list of three.
        auto list = devices;
        list.push_back(MirroringDevice{QStringLiteral("iOS"), {}, {}, {}});
        return list;
    }
    void playMediaOnDevice(const QString& url, const MirroringDevice& device) override
    {
        calls.push_back({QStringLiteral("play"), device.uuid, url});
    }
    void stopMediaOnDevice(const MirroringDevice& device) override
    {
        calls.push_back({QStringLiteral("stop"), device.uuid, {}});
        // As the SDK does: a stop publishes the stopped state at once.
        if (publishStoppedOnStop) publishTransportState(kTransportStopped);
    }
    int32_t transportState() const override { return state; }
    double trackPosition() const override { return position; }
    bool networkAvailable() const override { return network; }

    // The television's side.
    void publishTransportState(int32_t s)
    {
        // An equal value is dropped without notifying, so a stop while already stopped (the
        // initial state) records the call but fires no observer.
        if (s == state) return;
        state = s;
        if (observer) observer(QStringLiteral("transportState"));
    }
    void publishTrackPosition(double p)
    {
        position = p;
        if (observer) observer(QStringLiteral("trackPosition"));
    }
    void setDevices(std::vector<MirroringDevice> list)
    {
        devices = std::move(list);
        if (observer) observer(QStringLiteral("deviceCount"));
    }
    QStringList callLog() const
    {
        QStringList out;
        // Only the verb and the device uuid go into the log and the url is left out, so a play
        // entry reads as play followed by the uuid.
        for (const Call& c : calls) out << c.what + " " + c.uuid;
        return out;
    }

    std::shared_ptr<const KelvoroTVDelegate> delegate;
    PropertyObserver observer;
    std::vector<MirroringDevice> devices;
    std::vector<Call> calls;
    int32_t state = kTransportStopped;
    double position = 0;
    bool publishStoppedOnStop = true;
    bool network = true;
};

class FakeAppPlatform final : public AppPlatform {
public:
    struct ShownAlert {
        AppAlert alert;
        AlertHandler handler;
    };

    void initializeWithDisplayID(uint32_t id) override { initializedDisplays.push_back(id); }
    void stopGrabbing() override { ++stopGrabbingCount; }
    QByteArray tsDataOfMaxLength(uint64_t maxLength, uint64_t readerID) override
    {
        // After recording the requested length and reader id in parallel vectors, it returns 188
        // bytes of G whatever maxLength asks for.
        requestedLengths.push_back(maxLength);
        requestReaders.push_back(readerID);
        return QByteArray(188, 'G');
    }
    void readerFinished(uint64_t readerID) override { finishedReaders.push_back(readerID); }
    void updateCurrentTrackPosition(double p) override { positions.push_back(p); }
    bool isAudioDriverInstalled() override { return driverInstalled; }
    bool installAudioDriver() override
    {
        ++installCount;
        // A failed install also leaves driverInstalled false, so isAudioDriverInstalled reports
        // the outcome of the last attempt.
        driverInstalled = installSucceeds;
        return installSucceeds;
    }
    std::optional<std::vector<DisplayInfo>> activeDisplays() override { return displays; }
    bool registerDisplayReconfigurationCallback(DisplayCallback cb) override
    {
        // The callback is kept even when canWatchDisplays is false and registration reports
        // failure.
        displayCallback = std::move(cb);
        return canWatchDisplays;
    }
    void unregisterDisplayReconfigurationCallback() override { displayCallback = {}; }
    void showAlert(const AppAlert& alert, AlertHandler handler) override { alerts.push_back({alert, std::move(handler)}); }
    void showAboutPanel() override { ++aboutCount; }
    void openUrl(const QUrl& url) override { openedUrls.push_back(url); }
    void terminate() override { ++terminateCount; }

    std::vector<uint32_t> initializedDisplays;
    int stopGrabbingCount = 0;
    std::vector<uint64_t> requestedLengths;
    std::vector<uint64_t> requestReaders;
    std::vector<uint64_t> finishedReaders;
    std::vector<double> positions;
    bool driverInstalled = false;
    bool installSucceeds = true;
    int installCount = 0;
    // Engaged but empty by default, so activeDisplays returns a list with no displays; a test can
    // assign std::nullopt to return no value at all.
    std::optional<std::vector<DisplayInfo>> displays = std::vector<DisplayInfo>{};
    bool canWatchDisplays = true;
    DisplayCallback displayCallback;
    std::vector<ShownAlert> alerts;
    int aboutCount = 0;
    std::vector<QUrl> openedUrls;
    int terminateCount = 0;
};
