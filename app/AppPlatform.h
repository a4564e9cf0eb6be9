#pragma once

#include "platform/display/DisplayList.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// An alert the shell shows. It is never modal: the shell goes on running
// and hears the chosen button (0 for the first) when the user answers.
struct AppAlert {
    enum class Style { Informational, Warning };
    Style style = Style::Informational;
    QString messageText;
    QString informativeText;
    QStringList buttons;  // in order; empty means one "OK" button
};

// What the menu-bar shell needs from the computer besides the SDK: the
// capture engine, the displays, the virtual audio device, alerts, the
// browser and the end of the program. SystemAppPlatform is the real one;
// tests use a fake.
class AppPlatform {
public:
    using AlertHandler = std::function<void(int button)>;
    using DisplayCallback = std::function<void(uint32_t displayID, uint32_t flags)>;
    virtual ~AppPlatform() = default;

    // Capture engine.
    virtual void initializeWithDisplayID(uint32_t displayID) = 0;
    virtual void stopGrabbing() = 0;
    // Blocks until the engine has data; runs on an HTTP connection thread.
    // readerID names one live response (0: a reader that cannot be told
    // apart from others); a new reader starts clean, on the table round and
    // a fresh IDR picture.
    virtual QByteArray tsDataOfMaxLength(uint64_t maxLength, uint64_t readerID) = 0;
    // The live response of readerID has ended.
    virtual void readerFinished(uint64_t readerID) = 0;
    virtual void updateCurrentTrackPosition(double position) = 0;

    // The virtual audio device ("the audio driver").
    virtual bool isAudioDriverInstalled() = 0;
    // Creates it; false when that failed.
    virtual bool installAudioDriver() = 0;

    // Displays: nullopt on any error.
    virtual std::optional<std::vector<DisplayInfo>> activeDisplays() = 0;
    // Reconfiguration reports, delivered on the main thread. false when
    // display changes cannot be followed.
    virtual bool registerDisplayReconfigurationCallback(DisplayCallback callback) = 0;
    virtual void unregisterDisplayReconfigurationCallback() = 0;

    // Desktop.
    virtual void showAlert(const AppAlert& alert, AlertHandler handler) = 0;
    virtual void showAboutPanel() = 0;
    virtual void openUrl(const QUrl& url) = 0;
    virtual void terminate() = 0;
};
