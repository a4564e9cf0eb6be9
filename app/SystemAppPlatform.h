#pragma once

#include "app/AppPlatform.h"

#include <memory>

class DisplayReconfigurationWatcher;

// The real computer under the shell: the shared capture engine, RandR
// displays, the PulseAudio virtual device, message boxes, the browser.
class SystemAppPlatform final : public AppPlatform {
public:
    SystemAppPlatform();
    ~SystemAppPlatform() override;

    void initializeWithDisplayID(uint32_t displayID) override;
    void stopGrabbing() override;
    QByteArray tsDataOfMaxLength(uint64_t maxLength) override;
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
    std::unique_ptr<DisplayReconfigurationWatcher> watcher_;
};
