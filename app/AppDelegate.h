#pragma once

#include "KVRCommon/KelvoroTVDelegate.h"
#include "app/AppPlatform.h"
#include "app/MirroringFacade.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Defaults.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QMenu;


// The menu-bar program: its tray icon and menu, its settings, and the
// mirroring session it runs on the chosen television, kept alive by a
// one-second watchdog. Everything runs on the main thread except the live
// data operations (readDataOfLength..., liveReaderFinished), which run on
// HTTP connection threads.
//
// Time is the scheduler's monotonic clock, so tests drive the session on
// virtual time with a fake facade and platform.
class AppDelegate : public QObject, public StreamSource {
    Q_OBJECT
public:
    // Session states.
    static constexpr int32_t kIdle = 0;
    static constexpr int32_t kStarting = 1;
    static constexpr int32_t kMirroring = 2;

    // The live-screen URL handed to the SDK.
    static inline const QString kMirrorURL = QStringLiteral("mirror://OurScreen");

    // Bounds on automatic restarts. A television that reports stopped again
    // and again without a play position moving in between is given up after
    // this many restarts in a row (the failure alert follows); a position
    // update while mirroring, or a restart the user asked for, starts the
    // count again. A restart that waits for the television's stopped report
    // starts anyway after kRestartWaitForStopLimit.
    static constexpr int kMaxConsecutiveRestarts = 5;
    static constexpr std::chrono::seconds kRestartWaitForStopLimit{5};

    // The two time-out settings, in seconds: their registered defaults, and
    // the range a stored value must lie in (anything else, a text that is
    // no number, NaN or infinity included, falls back to the default).
    static constexpr double kDefaultStartTvPlaybackTimeout = 20;
    static constexpr double kDefaultTrackPositionUpdateTimeout = 10;
    static constexpr double kMinimumTimeoutSeconds = 1;
    static constexpr double kMaximumTimeoutSeconds = 3600;

    AppDelegate(MirroringFacade& facade, AppPlatform& platform, Scheduler& scheduler, Defaults& defaults,
                QObject* parent = nullptr);
    ~AppDelegate() override;

    // The program's name: the application name when set, else "SkyvaneTV".
    static QString applicationName();
    // The operating system's name and version as the system reports it, or
    // nothing when it is not known.
    static std::optional<QString> macOSVersion();
    // The delegate of the running program (the last one created and not yet
    // destroyed), or none.
    static AppDelegate* applicationDelegate();

    // The diagnostics window lives above this layer; the program installs
    // how to open it (title given).
    static void setDiagnosticWindowPresenter(std::function<void(const QString& title)> presenter);

    // Start-up and end.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void registerDefaults();

    // Menu and status line.
    // A left click on the tray icon, single or the second press of a double
    // click, shows the status menu where the pointer is.
    void statusItemActivated(QSystemTrayIcon::ActivationReason reason);
    void refreshStatusGUI();
    void refreshDevicesMenu();
    void refreshDisplaysMenu();
    bool validateMenuItem(QAction* item);
    void menuWillOpen(QMenu* menu);
    void showLaunchWindow();

    // Displays.
    void detectAvailableDisplays();
    QString displayNameFromDisplayID(uint32_t displayID) const;
    void selectDisplay(QAction* item);
    void displayReconfigurationCallback(uint32_t displayID, uint32_t flags);

    // Settings.
    void setEnableAudioInstallDriverIfAbsent(bool enable, bool installDriverIfAbsent);
    void enableAudioClicked(QAction* item);
    void changeVideoSettingsPreset(QAction* item);
    void setVideoSettingsPreset(int64_t preset);

    // Other menu actions.
    void showAboutPanel(QAction* item);
    void requestSupportOnWeb(QAction* item);
    void quit(QAction* item);
    void showDevicesHelp(QAction* item);
    void submitDiagnosticInformation(QAction* item);

    // The mirroring session.
    void startStreaming();
    void stopStreaming();
    void restartStreaming(bool force);
    void deviceClicked(QAction* item);
    void rescanDevices();
    void observeValueForKeyPath(const QString& keyPath);
    void runActivityCheckTimer();
    void stopActivityCheckTimer();
    void checkActivityState();

    // SDK delegate and stream source.
    void readDataOfLengthCompletionBlock(uint64_t length, const KelvoroTVDelegate::DataCompletion& completion);
    // The same for one live response of the HTTP server (readerID, never
    // 0): each television connection is its own reader, so a new one (the
    // real request after a probe, a reconnect) starts on the table round and
    // a fresh IDR picture instead of in the middle of someone else's stream.
    void readDataOfLengthForReaderCompletionBlock(uint64_t length, uint64_t readerID,
                                                  const KelvoroTVDelegate::DataCompletion& completion);
    void liveReaderFinished(uint64_t readerID);
    std::optional<QByteArray> nextTsPackets(uint64_t count) override;
    // The delegate handed to the SDK: live data only.
    std::shared_ptr<const KelvoroTVDelegate> makeSDKDelegate();

    // State, for the program and tests.
    int32_t playbackState() const { return playbackState_; }
    bool restartWhenStopped() const { return restartWhenStopped_; }
    const std::optional<MirroringDevice>& currentDevice() const { return currentDevice_; }
    const std::vector<MirroringDevice>& allDevices() const { return allDevices_; }
    uint32_t displayID() const { return displayID_; }
    const std::vector<uint32_t>& displays() const { return displays_; }
    double trackPositionUpdateTimeout() const { return trackPositionUpdateTimeout_; }
    double startTvPlaybackTimeout() const { return startTvPlaybackTimeout_; }
    bool displayRegistrationCallbackSet() const { return displayRegistrationCallbackSet_; }
    bool isActivityCheckTimerRunning() const { return activityCheckTimer_.isValid() && !activityCheckTimer_.isCancelled(); }
    QMenu* statusMenu() const { return statusMenu_; }
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    QString statusText() const;
    QString statusImageName() const { return statusImageName_; }
    QString statusToolTip() const { return statusToolTip_; }
    // How often the tray icon's image was set (tests: only on a change).
    int statusImageUpdates() const { return statusImageUpdates_; }
    // Whether the status icon sits in a tray the user can click.
    bool hasStatusTray() const;
    QWidget* launchWindow() const { return launchWindow_; }

    QAction* miStatus() const { return miStatus_; }
    QAction* miDevices() const { return miDevices_; }
    QAction* miDevicesSeparator() const { return miDevicesSeparator_; }
    QAction* miDisplays() const { return miDisplays_; }
    QAction* miDisplaysSeparator() const { return miDisplaysSeparator_; }
    QAction* miEnableAudio() const { return miEnableAudio_; }
    QAction* miHighQuality() const { return miHighQuality_; }
    QAction* miAverageQuality() const { return miAverageQuality_; }
    QAction* miLowQuality() const { return miLowQuality_; }
    QAction* miAbout() const { return miAbout_; }
    QAction* miDiagnostics() const { return miDiagnostics_; }
    QAction* miSupport() const { return miSupport_; }
    QAction* miQuit() const { return miQuit_; }

private:
    enum class ItemRole { Header, Other, Device, Display, Audio, Quality, DevicesHelp };

    void buildMenu();
    QAction* makeItem(const QString& title, ItemRole role, std::function<void(QAction*)> action);
    void insertBetween(QAction* before, QAction* item);
    void removeItemsBetween(QAction* first, QAction* last);
    void validateMenu();
    void scheduleActivityCheck();
    void log(const QString& line);
    double readTimeoutSetting(const QString& key, double fallback);
    void automaticRestart(bool force);
    void scheduleFailureAlert();
    void showFailureAlert();
    void clearRestartWhenStopped();
    bool isActive() const { return playbackState_ != kIdle; }
    std::function<void()> guarded(std::function<void()> block);

    MirroringFacade& facade_;
    AppPlatform& platform_;
    Scheduler& scheduler_;
    Defaults& defaults_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    uint32_t displayID_ = 0;
    std::optional<MirroringDevice> currentDevice_;
    std::vector<uint32_t> displays_;
    std::vector<DisplayInfo> displayInfos_;
    uint32_t numberDisplays_ = 0;
    bool displayRegistrationCallbackSet_ = false;
    int32_t playbackState_ = kIdle;
    bool restartWhenStopped_ = false;
    TimerHandle activityCheckTimer_;
    std::optional<uint64_t> lastTrackPositionUpdateTime_;
    // Written by the HTTP connection threads, read on main; 0 means none.
    std::atomic<uint64_t> lastTvDataRequestTime_{0};
    uint64_t startPlaybackTime_ = 0;
    double trackPositionUpdateTimeout_ = 5.0;
    double startTvPlaybackTimeout_ = 20.0;
    std::vector<MirroringDevice> allDevices_;

    int consecutiveRestarts_ = 0;
    TimerHandle restartWaitTimer_;
    TimerHandle pendingStart_;

    QMenu* statusMenu_ = nullptr;
    QSystemTrayIcon* statusItem_ = nullptr;
    QPointer<QWidget> launchWindow_;
    QString statusText_;  // the status line as shown (the menu item's text escapes "&")
    QString statusImageName_;
    QString statusToolTip_;
    QString shownImageName_;  // the image the tray icon shows now
    int statusImageUpdates_ = 0;

    QAction* miStatus_ = nullptr;
    QAction* miDevices_ = nullptr;
    QAction* miDevicesSeparator_ = nullptr;
    QAction* miDisplays_ = nullptr;
    QAction* miDisplaysSeparator_ = nullptr;
    QAction* miEnableAudio_ = nullptr;
    QAction* miHighQuality_ = nullptr;
    QAction* miAverageQuality_ = nullptr;
    QAction* miLowQuality_ = nullptr;
    QAction* miAbout_ = nullptr;
    QAction* miDiagnostics_ = nullptr;
    QAction* miSupport_ = nullptr;
    QAction* miQuit_ = nullptr;
    std::vector<std::pair<QAction*, MirroringDevice>> deviceItems_;
};
