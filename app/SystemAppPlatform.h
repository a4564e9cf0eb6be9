#pragma once

#include "app/AppPlatform.h"

#include <memory>

class AudioHardware;
class DisplayReconfigurationWatcher;
class VirtualAudioDeviceMonitor;

// The real computer under the shell: the shared capture engine, RandR
// displays, the PulseAudio virtual device, message boxes, the browser.
//
// Whether the virtual audio device exists is asked at every menu
// validation: the answer comes from a monitor that follows the sound
// server's device events on its own thread, so the menu never waits on the
// server (only the very first answer, at launch, is awaited).
class SystemAppPlatform final : public AppPlatform {
public:
    SystemAppPlatform();
    // Over another audio hardware layer (tests).
    explicit SystemAppPlatform(AudioHardware& audio, bool followAudioServerEvents = true);
    ~SystemAppPlatform() override;

    void initializeWithDisplayID(uint32_t displayID) override;
    void stopGrabbing() override;
    QByteArray tsDataOfMaxLength(uint64_t maxLength, uint64_t readerID) override;
    void readerFinished(uint64_t readerID) override;
    void updateCurrentTrackPosition(double position) override;
    bool isAudioDriverInstalled() override;
    bool installAudioDriver() override;
    std::optional<std::vector<DisplayInfo>> activeDisplays() override;
    bool registerDisplayReconfigurationCallback(DisplayCallback callback) override;
    void unregisterDisplayReconfigurationCallback() override;
    void showAlert(const AppAlert& alert, AlertHandler handler) override;
    void showAboutPanel() override;
    void openUrl(const QUrl& url) override;
    void terminate() override;

    // Shows an alert as a message box that is not modal; the handler hears
    // the index of the pressed button. Returns the box (it deletes itself
    // when closed).
    static class QMessageBox* presentAlert(const AppAlert& alert, AlertHandler handler);

private:
    AudioHardware& audio_;
    std::unique_ptr<VirtualAudioDeviceMonitor> audioDevice_;
    std::unique_ptr<DisplayReconfigurationWatcher> watcher_;
};
