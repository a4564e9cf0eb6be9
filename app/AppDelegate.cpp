/*
 * Drives the tray menu of a screen-mirroring program. It builds the status menu and lists the
 * televisions the facade detects and the active displays. It runs one session at a time, moving
 * from idle to starting, then to mirroring once the television reports playing. While a session
 * runs, a one-second check restarts it when track positions (and, in the Vantrel edition, data
 * requests) stall. After too many restarts in a row it gives up and shows an alert. It also serves
 * the SDK's requests for stream data. Every deferred or foreign-thread callback first checks the
 * weak handle of `alive_`, so nothing runs after destruction.
 */
#include "app/AppDelegate.h"

#include "KVRCommon/KVRLog.h"
#include "platform/display/DisplayReconfigurationWatcher.h"
#include "platform/settings/Edition.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace {

// The sender name given to the program log in the Vantrel edition.
const char* const kClassName = "AppDelegate";
// Set by `makeItem` on every item it makes, holding its `ItemRole` as an int. Actions without it,
// such as separators, are skipped by `validateMenu`.
const char* const kRoleProperty = "skyvaneItemRole";

// Setting keys.
const QString kVideoSettingsPreset = QStringLiteral("videoSettingsPreset");
const QString kEnableAudio = QStringLiteral("enableAudio");
const QString kStartTvPlaybackTimeout = QStringLiteral("startTvPlaybackTimeout");
const QString kTrackPositionUpdateTimeout = QStringLiteral("trackPositionUpdateTimeout");
const QString kShowLaunchWindow = QStringLiteral("showLaunchWindow");
// The maker's support page and e-mail address: settings, empty unless set.
const QString kSupportPageURL = QStringLiteral("supportPageURL");
const QString kSupportEmailAddress = QStringLiteral("supportEmailAddress");

// Set by the constructor and cleared only by the destructor of that same object;
// `applicationDelegate` returns it.
AppDelegate* gApplicationDelegate = nullptr;
// A function-local static, so the presenter exists on first use whatever the order of static
// initialisation. It stays empty until `setDiagnosticWindowPresenter` is called.
std::function<void(const QString&)>& diagnosticPresenter()
{
    static std::function<void(const QString&)> presenter;
    return presenter;
}
// SKYVANE_TRACE_MENU set: the device items and the status line are logged
// as they change (the end-to-end tests read them).
bool traceMenu()
{
    // The environment is read once; setting the variable later has no effect.
    static const bool on = qEnvironmentVariableIsSet("SKYVANE_TRACE_MENU");
    return on;
}
// A display reconfiguration has begun and not yet been reported done.
bool gDisplayReconfigurationPending = false;

uint64_t secondsToNs(double s)
{
    // Zero or negative seconds give 0 ns; for example, 2.5 gives 2,500,000,000. NaN also gives 0,
    // because `s <= 0` is false for it but the cast is never reached only when the comparison
    // holds, so a NaN setting must be rejected before it gets here.
    return s <= 0 ? 0 : uint64_t(s * 1e9);
}

// Text from the network (a television's name) in a menu item: "&" would mark
// the next letter as the item's shortcut.
QString menuText(const QString& text)
{
    // Example: "A&B TV" becomes "A&&B TV", which the menu shows as "A&B TV" with no shortcut
    // letter.
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
}

// Text that holds a television's name, for a place that reads rich text
// when the text looks like it (the tray's tool tip is a label in AutoText):
// such a text is escaped into rich text that shows it as it is; any other
// stays plain, for hosts that show the tool tip as plain text.
QString toolTipText(const QString& text)
{
    // The plain-text conversion escapes markup and wraps the text in a paragraph, so the tool tip
    // shows it literally.
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

QString twoDigits(uint64_t n)
{
    // Example: 5 gives "05". Longer numbers are not cut, so 123 stays "123".
    return QString::number(n).rightJustified(2, QLatin1Char('0'));
}

// The tray images (resources/menubar_icon*.png): a screen in a dark outline
// with a light halo, legible on dark and light panels, with a blue dot
// while a session runs. Loaded once.
QIcon namedImage(const QString& name)
{
    // A cache that is never cleared, one entry per name. Each icon gets the base file and its @2x
    // variant from ":/bundle/".
    static QHash<QString, QIcon> loaded;
    auto found = loaded.find(name);
    if (found == loaded.end()) {
        QIcon icon;
        for (const QString& suffix : {QString(), QStringLiteral("@2x")})
            icon.addFile(QStringLiteral(":/bundle/") + name + suffix + QStringLiteral(".png"));
        found = loaded.insert(name, icon);
    }
    return *found;
}

}  // namespace

AppDelegate::AppDelegate(MirroringFacade& facade, AppPlatform& platform, Scheduler& scheduler, Defaults& defaults,
                         QObject* parent)
    : QObject(parent), facade_(facade), platform_(platform), scheduler_(scheduler), defaults_(defaults)
{
    // Registered before `buildMenu`, and `buildMenu` runs before anything can touch the `mi...`
    // items that `refreshStatusGUI` and the other refreshes use.
    gApplicationDelegate = this;
    buildMenu();
}

AppDelegate::~AppDelegate()
{
    // The stop is sent to the television while the facade and the platform are still in use.
    // Clearing the restart state keeps a pending restart from running afterwards.
    stopStreaming();
    clearRestartWhenStopped();
    if (displayRegistrationCallbackSet_) platform_.unregisterDisplayReconfigurationCallback();
    // From here on every `guarded` block and SDK delegate callback finds `alive_` gone and does
    // nothing.
    alive_.reset();
    // The window deletes itself when closed, so the guard may already be null.
    if (launchWindow_) delete launchWindow_.data();
    // The tray icon goes before the menu it shows as its context menu.
    delete statusItem_;
    delete statusMenu_;
    if (gApplicationDelegate == this) gApplicationDelegate = nullptr;
}

QString AppDelegate::applicationName()
{
    const QString name = QCoreApplication::applicationName();
    // The program's fallback name, used when Qt has none set.
    return name.isEmpty() ? QStringLiteral("SkyvaneTV") : name;
}

std::optional<QString> AppDelegate::macOSVersion()
{
    const QString pretty = QSysInfo::prettyProductName().trimmed();
    // Qt's "unknown" counts as no version at all.
    if (pretty.isEmpty() || pretty.compare(QLatin1String("unknown"), Qt::CaseInsensitive) == 0) return std::nullopt;
    return pretty;
}

AppDelegate* AppDelegate::applicationDelegate()
{
    return gApplicationDelegate;
}

void AppDelegate::setDiagnosticWindowPresenter(std::function<void(const QString&)> presenter)
{
    diagnosticPresenter() = std::move(presenter);
}

std::function<void()> AppDelegate::guarded(std::function<void()> block)
{
    // Only a weak copy is captured, so the block does not keep `alive_` alive. It runs only when
    // the handle still locks at call time.
    std::weak_ptr<int> weak = alive_;
    return [weak, block = std::move(block)] {
        if (weak.lock()) block();
    };
}

void AppDelegate::log(const QString& line)
{
    // Vantrel logs through the program log. The other edition prints with `qInfo` and also feeds
    // the line to the test tap.
    if (Editions::isVantrel()) {
        KVRLogWithSender(KVRSender(kClassName, this), line);
    } else {
        qInfo("%s", qPrintable(line));
        KVRLogTapForTesting(line);
    }
}

// ---------------------------------------------------------------------------
// Menu

QAction* AppDelegate::makeItem(const QString& title, ItemRole role, std::function<void(QAction*)> action)
{
    // Parented to the menu, so each item is deleted with the menu unless it was removed earlier.
    auto* item = new QAction(title, statusMenu_);
    item->setProperty(kRoleProperty, int(role));
    // Headers pass an empty action and get no connection. The lambda hands the item itself back to
    // the handler, which the handlers use to read its data.
    if (action) connect(item, &QAction::triggered, this, [item, action] { action(item); });
    return item;
}

void AppDelegate::buildMenu()
{
    // Has no parent; the destructor deletes it explicitly.
    statusMenu_ = new QMenu();
    statusMenu_->setObjectName(QStringLiteral("statusMenu"));
    // Every opening revalidates the items first.
    connect(statusMenu_, &QMenu::aboutToShow, this, [this] { menuWillOpen(statusMenu_); });

    miStatus_ = makeItem(QStringLiteral("Currently idle"), ItemRole::Header, {});
    // Headers stay disabled, because `validateMenu` skips the Header role.
    miStatus_->setEnabled(false);
    statusMenu_->addAction(miStatus_);
    statusMenu_->addSeparator();

    miDevices_ = makeItem(QStringLiteral("Televisions"), ItemRole::Header, {});
    miDevices_->setEnabled(false);
    statusMenu_->addAction(miDevices_);
    // This separator ends the device region. `removeItemsBetween` clears up to it and
    // `insertBetween` adds in front of it. The displays separator below plays the same part for
    // displays.
    miDevicesSeparator_ = statusMenu_->addSeparator();

    miDisplays_ = makeItem(QStringLiteral("Displays"), ItemRole::Header, {});
    miDisplays_->setEnabled(false);
    statusMenu_->addAction(miDisplays_);
    miDisplaysSeparator_ = statusMenu_->addSeparator();

    miEnableAudio_ = makeItem(QStringLiteral("Enable audio"), ItemRole::Audio,
                              [this](QAction* a) { enableAudioClicked(a); });
    miEnableAudio_->setCheckable(true);
    statusMenu_->addAction(miEnableAudio_);
    statusMenu_->addSeparator();

    auto* qualityTitle = makeItem(QStringLiteral("Network quality"), ItemRole::Header, {});
    qualityTitle->setEnabled(false);
    statusMenu_->addAction(qualityTitle);
    const QString names[3] = {QStringLiteral("High"), QStringLiteral("Average"), QStringLiteral("Low")};
    QAction** qualityItems[3] = {&miHighQuality_, &miAverageQuality_, &miLowQuality_};
    // The loop index is the preset: 0 High, 1 Average, 2 Low. `setVideoSettingsPreset` checks the
    // items by these same numbers.
    for (int tag = 0; tag < 3; ++tag) {
        QAction* item = makeItem(names[tag], ItemRole::Quality, [this](QAction* a) { changeVideoSettingsPreset(a); });
        item->setCheckable(true);
        item->setData(tag);  // the item's tag: its preset
        statusMenu_->addAction(item);
        *qualityItems[tag] = item;
    }
    statusMenu_->addSeparator();

    miAbout_ = makeItem(QStringLiteral("About"), ItemRole::Other, [this](QAction* a) { showAboutPanel(a); });
    statusMenu_->addAction(miAbout_);
    // The diagnostics item exists only in Vantrel, so `miDiagnostics_` may be null otherwise.
    if (Editions::isVantrel()) {
        miDiagnostics_ = makeItem(QStringLiteral("Submit diagnostic information"), ItemRole::Other,
                                  [this](QAction* a) { submitDiagnosticInformation(a); });
        statusMenu_->addAction(miDiagnostics_);
    }
    miSupport_ = makeItem(QStringLiteral("Support"), ItemRole::Other, [this](QAction* a) { requestSupportOnWeb(a); });
    statusMenu_->addAction(miSupport_);
    statusMenu_->addSeparator();
    miQuit_ = makeItem(QStringLiteral("Quit"), ItemRole::Other, [this](QAction* a) { quit(a); });
    statusMenu_->addAction(miQuit_);
}

void AppDelegate::removeItemsBetween(QAction* first, QAction* last)
{
    // The list is copied before anything is removed, so the indices stay fixed during the loop.
    // Example: first at 2 and last at 5 removes items 3 and 4. If `first` is missing, `from` is -1
    // and the `i >= 1` test stops the loop at once. If `last` is missing, `i < to` fails.
    const QList<QAction*> items = statusMenu_->actions();
    const qsizetype from = items.indexOf(first);
    const qsizetype to = items.indexOf(last);
    for (qsizetype i = from + 1; i >= 1 && i < to; ++i) {
        statusMenu_->removeAction(items[i]);
        // Deleted later rather than now, because the item may be the one whose `triggered` handler
        // is running (`deviceClicked` rebuilds this menu).
        items[i]->deleteLater();
    }
}

void AppDelegate::insertBetween(QAction* before, QAction* item)
{
    // Each new item goes just before the separator, so a region keeps the order in which its items
    // were added.
    statusMenu_->insertAction(before, item);
}

bool AppDelegate::validateMenuItem(QAction* item)
{
    const auto role = ItemRole(item->property(kRoleProperty).toInt());
    // The audio item's title depends on the driver and is checked each time the menu validates.
    if (role == ItemRole::Audio && Editions::isVantrel())
        item->setText(platform_.isAudioDriverInstalled() ? QStringLiteral("Enable audio")
                                                         : QStringLiteral("Learn how to enable audio"));
    const bool sessionControl = role == ItemRole::Device || role == ItemRole::Display || role == ItemRole::Audio ||
                                role == ItemRole::Quality;
    // Session controls are disabled only while a session is starting. Every other item is always
    // enabled.
    return !(sessionControl && playbackState_ == kStarting);
}

void AppDelegate::validateMenu()
{
    for (QAction* item : statusMenu_->actions()) {
        // Actions not made by `makeItem`, such as separators, carry no role.
        if (item->isSeparator() || !item->property(kRoleProperty).isValid()) continue;
        if (ItemRole(item->property(kRoleProperty).toInt()) == ItemRole::Header) continue;
        item->setEnabled(validateMenuItem(item));
    }
}

void AppDelegate::menuWillOpen(QMenu* menu)
{
    if (menu != statusMenu_) return;
    validateMenu();
    // Opening the menu closes the launch window and deletes it right away.
    if (launchWindow_) {
        launchWindow_->close();
        delete launchWindow_.data();
    }
}

QString AppDelegate::statusText() const
{
    // `statusText_` is null until the first `refreshStatusGUI`, so until then the item's own title
    // answers.
    return statusText_.isNull() ? miStatus_->text() : statusText_;
}

void AppDelegate::refreshStatusGUI()
{
    // Example: 3,725 s into a session that is mirroring at "Den" gives "Mirroring at Den
    // (01:02:05)". Hours wrap at 100.
    QString text;
    if (playbackState_ == kIdle) {
        // Without a network no television can be found: say so, or the
        // empty menu gives no hint why.
        text = facade_.networkAvailable() ? QStringLiteral("Currently idle") : QStringLiteral("No network");
    } else {
        const QString what = playbackState_ == kMirroring ? QStringLiteral("Mirroring") : QStringLiteral("Starting");
        // The television's name is peer text: joined, never a format.
        const QString at = currentDevice_ && !currentDevice_->friendlyName.isEmpty()
                               ? QStringLiteral("at ") + currentDevice_->friendlyName
                               : QString();
        const uint64_t now = scheduler_.nowNanoseconds();
        // A clock that has not moved past the start time shows 00:00:00.
        const uint64_t elapsed = now > startPlaybackTime_ ? (now - startPlaybackTime_) / 1'000'000'000ULL : 0;
        text = what + QLatin1Char(' ') + at + QStringLiteral(" (") + twoDigits((elapsed / 3600) % 100) +
               QLatin1Char(':') + twoDigits((elapsed / 60) % 60) + QLatin1Char(':') + twoDigits(elapsed % 60) +
               QLatin1Char(')');
    }
    // Traced only on a change, so the once-a-second refresh does not flood the log.
    if (traceMenu() && text != statusText_) log(QStringLiteral("status: ") + text);
    statusText_ = text;
    // Only the menu item gets the `&` escape; `statusText_` and the tool tip keep the raw text.
    miStatus_->setText(menuText(text));
    statusImageName_ = isActive() ? QStringLiteral("menubar_icon-active") : QStringLiteral("menubar_icon");
    statusToolTip_ = applicationName() + QStringLiteral(": ") + text;
    if (statusItem_) {
        // The tray host repaints the icon whenever it is set: only on a change.
        if (statusImageName_ != shownImageName_) {
            statusItem_->setIcon(namedImage(statusImageName_));
            shownImageName_ = statusImageName_;
            // Counts every icon set, the first one in `applicationDidFinishLaunching` included.
            ++statusImageUpdates_;
        }
        // The tool tip is set on every refresh, unlike the icon.
        statusItem_->setToolTip(toolTipText(statusToolTip_));
    }
    validateMenu();
}

void AppDelegate::refreshDevicesMenu()
{
    // The region and `deviceItems_` are rebuilt together, so every listed item has exactly one
    // entry pairing it with a copy of its device.
    removeItemsBetween(miDevices_, miDevicesSeparator_);
    deviceItems_.clear();
    // Only devices whose manufacturer contains this edition's maker name, in any case, are listed.
    const QString maker = Editions::isVantrel() ? QStringLiteral("LG") : QStringLiteral("Samsung");
    for (const MirroringDevice& device : allDevices_) {
        // Unnamed devices are never listed.
        if (device.friendlyName.isEmpty() || !device.manufacturer.contains(maker, Qt::CaseInsensitive)) continue;
        // Matched by uuid, so the session's device shows a stop item even if its entry was
        // refreshed.
        const bool mirroringHere = isActive() && currentDevice_ && currentDevice_->uuid == device.uuid;
        const QString title = (mirroringHere ? QStringLiteral("Stop mirroring at ")
                                             : QStringLiteral("Start mirroring at ")) +
                              menuText(device.friendlyName);
        QAction* item = makeItem(title, ItemRole::Device, [this](QAction* a) { deviceClicked(a); });
        insertBetween(miDevicesSeparator_, item);
        deviceItems_.emplace_back(item, device);
    }
    // When the Vantrel list is empty, a help item takes the place of the devices.
    if (Editions::isVantrel() && deviceItems_.empty()) {
        QAction* help = makeItem(QStringLiteral("Why is my TV not detected?"), ItemRole::DevicesHelp,
                                 [this](QAction* a) { showDevicesHelp(a); });
        insertBetween(miDevicesSeparator_, help);
    }
    if (traceMenu()) {
        QStringList titles;
        // Collects the titles from just after the header up to the separator.
        for (QAction* a : statusMenu_->actions().mid(statusMenu_->actions().indexOf(miDevices_) + 1))
            if (a == miDevicesSeparator_) break; else titles << a->text();
        log(QStringLiteral("devices: %1").arg(titles.join(QStringLiteral(" | "))));
    }
    validateMenu();
}

// ---------------------------------------------------------------------------
// Start-up

void AppDelegate::registerDefaults()
{
    // Vantrel stores typed values and defaults to preset 0 (High). The other edition stores text
    // and defaults to preset "1" (Average).
    if (Editions::isVantrel()) {
        defaults_.registerDefaults({{kVideoSettingsPreset, 0},
                                    {kEnableAudio, false},
                                    {kStartTvPlaybackTimeout, 20},
                                    {kTrackPositionUpdateTimeout, 10},
                                    {kShowLaunchWindow, true}});
    } else {
        defaults_.registerDefaults({{kVideoSettingsPreset, QStringLiteral("1")},
                                    {kEnableAudio, QStringLiteral("NO")},
                                    {kStartTvPlaybackTimeout, QStringLiteral("20")},
                                    {kTrackPositionUpdateTimeout, QStringLiteral("10")},
                                    {kShowLaunchWindow, QStringLiteral("YES")}});
    }
}

void AppDelegate::statusItemActivated(QSystemTrayIcon::ActivationReason reason)
{
    // The second press of two within the double-click time comes as
    // DoubleClick, not Trigger: after the menu was opened and closed again
    // (Escape, an item chosen) a quick click must open it all the same. A
    // menu still open is left as it is.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
        // A menu that is already open is left as it is.
        if (!statusMenu_->isVisible()) statusMenu_->popup(QCursor::pos());
    }
}

void AppDelegate::applicationDidFinishLaunching()
{
    // The defaults must be registered before the reads below.
    registerDefaults();

    // The icon is always made: a tray host that starts later still picks it
    // up (without a display it is an icon nobody sees).
    {
        // Recorded as shown, so `refreshStatusGUI` sets the icon again only when the name changes.
        shownImageName_ = QStringLiteral("menubar_icon");
        statusItem_ = new QSystemTrayIcon(namedImage(shownImageName_));
        ++statusImageUpdates_;
        statusItem_->setContextMenu(statusMenu_);
        // A left click opens the menu too, as on the other desktops.
        connect(statusItem_, &QSystemTrayIcon::activated, this, &AppDelegate::statusItemActivated);
        statusItem_->show();
    }
    // No tray means the menu cannot be opened; the launch window then offers Quit.
    if (!hasStatusTray()) {
        log(QStringLiteral("No system tray is available, so the status menu cannot be shown. Start a tray host "
                           "(for example trayer, from the Debian package trayer) or use a desktop with a "
                           "status notifier area, then start %1 again.")
                .arg(applicationName()));
    }

    // Also calls `restartStreaming(false)`, which only clears timers here because no session
    // exists yet.
    setVideoSettingsPreset(defaults_.integerForKey(kVideoSettingsPreset));

    // Displays are found before the callback is registered. The result is kept so the destructor
    // unregisters only what was registered.
    detectAvailableDisplays();
    displayRegistrationCallbackSet_ = platform_.registerDisplayReconfigurationCallback(
        [this](uint32_t id, uint32_t flags) { displayReconfigurationCallback(id, flags); });

    // Each setting falls back to its default when it is out of range.
    trackPositionUpdateTimeout_ = readTimeoutSetting(kTrackPositionUpdateTimeout, kDefaultTrackPositionUpdateTimeout);
    startTvPlaybackTimeout_ = readTimeoutSetting(kStartTvPlaybackTimeout, kDefaultStartTvPlaybackTimeout);

    // Vantrel leaves the setting and the item alone while the driver is missing.
    if (!Editions::isVantrel() || platform_.isAudioDriverInstalled())
        setEnableAudioInstallDriverIfAbsent(defaults_.boolForKey(kEnableAudio), false);

    if (Editions::isVantrel()) miAbout_->setText(QStringLiteral("About %1").arg(applicationName()));

    // The delegate's data requests may come on other threads; see `makeSDKDelegate`.
    facade_.startWithDelegate(makeSDKDelegate());
    facade_.observe([this](const QString& key) { observeValueForKeyPath(key); });

    // No crash reporter is started: none is configured for this program.

    if (Editions::isVantrel()) refreshDevicesMenu();
    refreshStatusGUI();
    showLaunchWindow();
}

double AppDelegate::readTimeoutSetting(const QString& key, double fallback)
{
    // A stored text that is no number at all reads as 0, which is outside
    // the range too; NaN fails both comparisons.
    const double value = defaults_.doubleForKey(key);
    // Example: a stored "abc" reads as 0 and fails the range test, so the fallback is logged and
    // used.
    if (value >= kMinimumTimeoutSeconds && value <= kMaximumTimeoutSeconds) return value;
    // A missing key logs as empty text, and the stored text is cut to 40 characters in the log.
    const QString stored = defaults_.objectForKey(key).value_or(QVariant()).toString();
    log(QStringLiteral("The setting ") + key + QStringLiteral(" (\"") + stored.left(40) +
        QStringLiteral("\") is not a number of seconds from ") + QString::number(kMinimumTimeoutSeconds) +
        QStringLiteral(" to ") + QString::number(kMaximumTimeoutSeconds) + QStringLiteral("; using ") +
        QString::number(fallback) + QStringLiteral(" seconds."));
    return fallback;
}

bool AppDelegate::hasStatusTray() const
{
    return statusItem_ && QSystemTrayIcon::isSystemTrayAvailable();
}

void AppDelegate::applicationWillTerminate()
{
    stopStreaming();
}

void AppDelegate::showLaunchWindow()
{
    // Shown at most once at a time, and never when the setting is off.
    if (!defaults_.boolForKey(kShowLaunchWindow)) return;
    if (launchWindow_) return;
    // A top-level tool window that stays above the others.
    auto* window = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    window->setObjectName(QStringLiteral("LaunchWindow"));
    // Closing the window deletes it, which clears the `launchWindow_` guard.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(applicationName());
    auto* layout = new QVBoxLayout(window);
    const bool tray = hasStatusTray();
    const QString name = applicationName();
    auto* label = new QLabel(
        tray ? name + QStringLiteral(" runs in the system tray.\nClick its icon to choose a television and start "
                                     "mirroring.")
             : QStringLiteral("No system tray was found on this desktop, so ") + name +
                   QStringLiteral(" has no icon to click and its menu cannot be opened.\nStart a tray host (for "
                                  "example trayer) or use a desktop with a system tray, then start ") +
                   name + QStringLiteral(" again."),
        window);
    label->setObjectName(QStringLiteral("launchText"));
    // Plain text, so the name is never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    layout->addWidget(label);
    if (!tray) {
        // The menu's Quit cannot be reached: the window offers it.
        auto* quitButton = new QPushButton(QStringLiteral("Quit"), window);
        quitButton->setObjectName(QStringLiteral("launchQuitButton"));
        quitButton->setDefault(true);
        // `quit` does not use its item, so null is passed.
        connect(quitButton, &QPushButton::clicked, this, [this] { quit(nullptr); });
        layout->addWidget(quitButton, 0, Qt::AlignRight);
    }
    window->adjustSize();
    // The tray places its icon a moment after start: follow it for a while,
    // keeping the window's left edge 45 pixels left of the icon.
    if (statusItem_) {
        // Parented to the window, so the timer dies with it.
        auto* follow = new QTimer(window);
        // The try counter is shared by every tick of this one window.
        auto tries = std::make_shared<int>(0);
        connect(follow, &QTimer::timeout, window, [this, window, follow, tries] {
            const QRect button = statusItem_ ? statusItem_->geometry() : QRect();
            // An invalid geometry, or one at the origin, means the tray has not placed the icon
            // yet.
            if (button.isValid() && !button.topLeft().isNull()) {
                // Beside the icon, and whole on the screen (a tray sits at a
                // screen edge, often in a corner).
                QPoint at(button.left() - 45, window->y());
                if (QScreen* screen = QGuiApplication::screenAt(button.center())) {
                    const QRect area = screen->availableGeometry();
                    // An icon in the upper half of the screen puts the window 4 px below it,
                    // otherwise 4 px above.
                    at.setY(button.center().y() < area.center().y() ? button.bottom() + 4
                                                                    : button.top() - window->frameGeometry().height() - 4);
                    // The `std::max` keeps `std::clamp`'s upper bound from falling below its lower
                    // bound when the window is wider than the area. Example: an area from 0 to
                    // 1919 and a 300 px window allow x from 0 to 1619.
                    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - window->frameGeometry().width())));
                    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - window->frameGeometry().height())));
                }
                window->move(at);
                follow->stop();
            } else if (++*tries > 50) {
                follow->stop();
            }
        });
        follow->start(100);
    }
    launchWindow_ = window;
    window->show();
}

// ---------------------------------------------------------------------------
// Displays

void AppDelegate::detectAvailableDisplays()
{
    const auto found = platform_.activeDisplays();
    // When the platform gives no list, the current displays and choice stay as they are.
    if (!found) return;
    displayInfos_ = *found;
    displays_.clear();
    for (const DisplayInfo& d : displayInfos_) displays_.push_back(d.id);
    numberDisplays_ = uint32_t(displays_.size());
    // A chosen display that has vanished is replaced by the first one found. An empty list keeps
    // the old ID.
    if (!displays_.empty() && std::find(displays_.begin(), displays_.end(), displayID_) == displays_.end())
        displayID_ = displays_.front();
    refreshDisplaysMenu();
}

QString AppDelegate::displayNameFromDisplayID(uint32_t displayID) const
{
    for (const DisplayInfo& d : displayInfos_)
        if (d.id == displayID && !d.displayName().empty()) return QString::fromStdString(d.displayName());
    return QStringLiteral("Unknown display");
}

void AppDelegate::refreshDisplaysMenu()
{
    removeItemsBetween(miDisplays_, miDisplaysSeparator_);
    for (size_t j = 0; j < displays_.size(); ++j) {
        QAction* item = makeItem(menuText(displayNameFromDisplayID(displays_[j])), ItemRole::Display,
                                 [this](QAction* a) { selectDisplay(a); });
        // The tag is the display's index in `displays_`.
        item->setData(int(j));
        item->setCheckable(true);
        item->setChecked(displays_[j] == displayID_);
        insertBetween(miDisplaysSeparator_, item);
    }
    validateMenu();
}

void AppDelegate::selectDisplay(QAction* item)
{
    const int tag = item ? item->data().toInt() : -1;
    // A tag from a stale or foreign item is ignored.
    if (tag < 0 || size_t(tag) >= displays_.size()) return;
    if (displays_[size_t(tag)] == displayID_) {
        item->setChecked(true);  // a click on the checked item would uncheck it
        return;
    }
    displayID_ = displays_[size_t(tag)];
    consecutiveRestarts_ = 0;  // a restart the user asked for
    // Restarts only when a session was running; otherwise the new choice applies to the next
    // start.
    restartStreaming(false);
    refreshDisplaysMenu();
}

void AppDelegate::displayReconfigurationCallback(uint32_t, uint32_t flags)
{
    // A begin report only marks the state. The first report after it triggers one re-detection,
    // and reports with no begin before them are ignored.
    if (flags == DisplayBeginConfigurationFlag) {
        gDisplayReconfigurationPending = true;
    } else if (gDisplayReconfigurationPending) {
        detectAvailableDisplays();
        gDisplayReconfigurationPending = false;
    }
}

// ---------------------------------------------------------------------------
// Settings

void AppDelegate::setVideoSettingsPreset(int64_t preset)
{
    // A preset outside 0 to 2 is stored, but no item shows as checked.
    defaults_.setInteger(kVideoSettingsPreset, preset);
    miHighQuality_->setChecked(preset == 0);
    miAverageQuality_->setChecked(preset == 1);
    miLowQuality_->setChecked(preset == 2);
    consecutiveRestarts_ = 0;  // a restart the user asked for
    restartStreaming(false);
}

void AppDelegate::changeVideoSettingsPreset(QAction* item)
{
    // Without an item, Average (1) is used.
    setVideoSettingsPreset(item ? item->data().toInt() : 1);
}

void AppDelegate::enableAudioClicked(QAction*)
{
    // Toggles the stored setting, not the item's check state.
    setEnableAudioInstallDriverIfAbsent(!defaults_.boolForKey(kEnableAudio), true);
}

void AppDelegate::setEnableAudioInstallDriverIfAbsent(bool enable, bool installDriverIfAbsent)
{
    // When the driver is missing, the setting always ends up off and nothing restarts. The
    // installer runs only from the alert.
    if (enable && !platform_.isAudioDriverInstalled()) {
        if (installDriverIfAbsent) {
            // Guarded, because the alert's answer may come after this object is gone.
            auto install = guarded([this] {
                if (platform_.installAudioDriver()) {
                    log(QStringLiteral("Audio driver installed"));
                    return;
                }
                platform_.showAlert({AppAlert::Style::Warning, QStringLiteral("Missing the audio driver!"),
                                     QStringLiteral("Failed to load or install the audio driver."), {}},
                                    {});
            });
            if (Editions::isVantrel()) {
                platform_.showAlert(
                    {AppAlert::Style::Informational, QStringLiteral("Enabling audio"),
                     QStringLiteral("The SkyvaneTV audio driver is required to enable the system audio. The driver "
                                    "installer will run now. Please finish the installation and then enable audio "
                                    "again."),
                     {QStringLiteral("Install"), QStringLiteral("Cancel")}},
                    [install](int button) {
                        // Vantrel runs the installer only for the first button, "Install".
                        if (button == 0) install();
                    });
            } else {
                platform_.showAlert(
                    {AppAlert::Style::Warning, QStringLiteral("Missing the audio driver!"),
                     QStringLiteral("An audio driver is required to enable the system audio. The driver installer "
                                    "will run now. Please finish the installation and then enable audio again."),
                     {}},
                    [install](int) { install(); });
            }
        }
        // Stored as off even when the installer is offered; the user enables audio again after
        // installing.
        defaults_.setBool(kEnableAudio, false);
        miEnableAudio_->setChecked(false);
        return;
    }
    defaults_.setBool(kEnableAudio, enable);
    miEnableAudio_->setChecked(enable);
    // Audio changes the stream, so a running session is restarted.
    consecutiveRestarts_ = 0;  // a restart the user asked for
    restartStreaming(false);
}

// ---------------------------------------------------------------------------
// Other actions

void AppDelegate::showAboutPanel(QAction*)
{
    platform_.showAboutPanel();
}

void AppDelegate::requestSupportOnWeb(QAction*)
{
    // Only an http or https address opens a browser. An empty or other one only logs and shows an
    // alert.
    const QString address = defaults_.stringForKey(kSupportPageURL).value_or(QString()).trimmed();
    const QUrl url(address);
    if (address.isEmpty() || !url.isValid() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        log(QStringLiteral("No support page is set (%1)").arg(kSupportPageURL));
        platform_.showAlert({AppAlert::Style::Informational, applicationName(),
                             QStringLiteral("No support page address is set."), {}},
                            {});
        return;
    }
    platform_.openUrl(url);
}

void AppDelegate::quit(QAction*)
{
    // Nothing may start once the user has quit.
    clearRestartWhenStopped();
    // Cancelling here keeps a start queued by a restart from running during the shutdown.
    pendingStart_.cancel();
    if (!isActive()) {
        // With no session, nothing needs stopping and the program ends at once.
        platform_.terminate();
        return;
    }
    // The program ends one second later, guarded in case this object is already gone.
    stopStreaming();
    // Give the television a second to receive its stop.
    scheduler_.after(std::chrono::seconds(1), guarded([this] { platform_.terminate(); }));
}

void AppDelegate::showDevicesHelp(QAction*)
{
    // An unset address leaves the closing parentheses empty.
    const QString email = defaults_.stringForKey(kSupportEmailAddress).value_or(QString());
    const QString text =
        QStringLiteral(
            "Please switch on the TV. If it is not detected after a couple of minutes:\n\n1. Make sure the TV is "
            "connected to the same local IP network as the computer, connect both to the same router.\n\n2. Check "
            "your firewall settings. Go to System Preferences… -> Security & Privacy -> Firewall tab. Click the "
            "lock and enter your password to enable changes. Then click the button Firewall Options… Make sure %1 "
            "is allowed to receive incoming network connections: if it is present in the applications list, "
            "\"Allow incoming connections\" must be chosen for it; if it is not present in the list, add it or check "
            "the option \"Automatically allow signed software to receive incoming connections\". Quit the "
            "application and launch it again.\n\n3. If the TV still does not appear, restart the computer, the TV, "
            "and the network router.\n\nIf this does not help, please submit the diagnostic information and send us "
            "a Facebook message or e-mail (")
            .arg(applicationName()) +
        email + QStringLiteral(").");
    std::weak_ptr<int> weak = alive_;
    platform_.showAlert({AppAlert::Style::Informational, applicationName(), text,
                         {QStringLiteral("Close"), QStringLiteral("Submit diagnostic information")}},
                        [this, weak](int button) {
                            // Only the second button, "Submit diagnostic information", acts.
                            if (weak.lock() && button == 1) submitDiagnosticInformation(nullptr);
                        });
}

void AppDelegate::submitDiagnosticInformation(QAction*)
{
    const QString title = QStringLiteral("%1 - Diagnostics").arg(applicationName());
    // Without a presenter, the request is only logged.
    if (diagnosticPresenter())
        diagnosticPresenter()(title);
    else
        log(QStringLiteral("Diagnostics are not available in this program"));
}

// ---------------------------------------------------------------------------
// The mirroring session

void AppDelegate::startStreaming()
{
    // A device that has vanished is dropped here, so no session starts for it.
    rescanDevices();
    if (!currentDevice_) return;
    // The grabber is set to the chosen display before the television is asked to play.
    platform_.initializeWithDisplayID(displayID_);
    facade_.playMediaOnDevice(kMirrorURL, *currentDevice_);
    playbackState_ = kStarting;
    startPlaybackTime_ = scheduler_.nowNanoseconds();
    lastTrackPositionUpdateTime_.reset();
    // A request time of 0 means no request yet this session; the stall check and the failure alert
    // rely on that.
    lastTvDataRequestTime_.store(0);
    // The one-second activity check runs only between this start and the next stop.
    runActivityCheckTimer();
    refreshStatusGUI();
    refreshDevicesMenu();
}

void AppDelegate::stopStreaming()
{
    // The timer and the pending start are cleared even when idle, so a stop always leaves nothing
    // scheduled.
    stopActivityCheckTimer();
    // A start that a restart scheduled is dropped by any later stop.
    pendingStart_.cancel();
    if (playbackState_ == kIdle) return;
    playbackState_ = kIdle;
    // The stop goes to `currentDevice_` before any caller moves it to another device.
    if (currentDevice_) facade_.stopMediaOnDevice(*currentDevice_);
    platform_.stopGrabbing();
    refreshStatusGUI();
    refreshDevicesMenu();
}

void AppDelegate::clearRestartWhenStopped()
{
    restartWhenStopped_ = false;
    restartWaitTimer_.cancel();
    // The handle is replaced after cancelling, so no stale handle is kept.
    restartWaitTimer_ = TimerHandle();
}

void AppDelegate::restartStreaming(bool force)
{
    const bool wasActive = isActive();
    stopStreaming();
    // Without `force`, only a session that was running comes back. Example: changing the quality
    // while idle only stores it.
    if (!force && !wasActive) return;
    // An already stopped transport allows a start 100 ms later. Otherwise the start waits for the
    // "transportState" stop report or the time limit, whichever comes first.
    if (facade_.transportState() == MirroringFacade::kTransportStopped) {
        log(QStringLiteral("Restart streaming"));
        pendingStart_ = scheduler_.after(std::chrono::milliseconds(100), guarded([this] { startStreaming(); }));
        return;
    }
    restartWhenStopped_ = true;
    // A television that never reports stopped must not hold the restart
    // back for ever.
    restartWaitTimer_.cancel();
    restartWaitTimer_ = scheduler_.after(kRestartWaitForStopLimit, guarded([this] {
        // The stop report may have started a session already, or a later action cleared the wait.
        if (!restartWhenStopped_ || isActive()) return;
        clearRestartWhenStopped();
        log(QStringLiteral("Restart streaming"));
        startStreaming();
    }));
}

void AppDelegate::automaticRestart(bool force)
{
    // The counter is reset by each track position update and by user actions. The first call past
    // the limit gives up instead of restarting.
    if (++consecutiveRestarts_ > kMaxConsecutiveRestarts) {
        log(QStringLiteral("The television stopped %1 times in a row without playing. Giving up.")
                .arg(kMaxConsecutiveRestarts));
        consecutiveRestarts_ = 0;
        clearRestartWhenStopped();
        stopStreaming();
        scheduleFailureAlert();
        return;
    }
    restartStreaming(force);
}

void AppDelegate::deviceClicked(QAction* item)
{
    const auto found = std::find_if(deviceItems_.begin(), deviceItems_.end(),
                                    [item](const auto& entry) { return entry.first == item; });
    if (found == deviceItems_.end()) return;
    // Copied, because `refreshDevicesMenu` deletes the items and clears `deviceItems_`, which
    // leaves `found` dangling.
    const MirroringDevice device = found->second;  // the menu is rebuilt below
    consecutiveRestarts_ = 0;
    // A click on the session's own device stops the session and forgets the device.
    if (isActive() && currentDevice_ && currentDevice_->uuid == device.uuid) {
        stopStreaming();
        currentDevice_.reset();
        clearRestartWhenStopped();
        refreshDevicesMenu();
        return;
    }
    // The stop must reach the television that is mirroring now, before the
    // choice moves to the new one.
    stopStreaming();
    currentDevice_ = device;
    // `force` is needed, since the session was just stopped and is idle now.
    restartStreaming(true);
}

void AppDelegate::rescanDevices()
{
    // The list is taken afresh from the facade on each call.
    allDevices_ = facade_.detectedMediaRenderers();
    if (currentDevice_) {
        const QString uuid = currentDevice_->uuid;
        const auto found = std::find_if(allDevices_.begin(), allDevices_.end(),
                                        [&](const MirroringDevice& d) { return d.uuid == uuid; });
        if (found != allDevices_.end()) {
            refreshDevicesMenu();
            return;
        }
    }
    // Reached with no device chosen, or when the chosen one has vanished. Any session stops and
    // the choice is cleared.
    stopStreaming();
    currentDevice_.reset();
    refreshDevicesMenu();
}

void AppDelegate::observeValueForKeyPath(const QString& keyPath)
{
    if (keyPath == QLatin1String("deviceCount")) {
        rescanDevices();
    } else if (keyPath == QLatin1String("trackPosition")) {
        // Positions count only while mirroring. Each one proves that playback works and clears the
        // restart count.
        if (playbackState_ == kMirroring) {
            lastTrackPositionUpdateTime_ = scheduler_.nowNanoseconds();
            consecutiveRestarts_ = 0;
            platform_.updateCurrentTrackPosition(facade_.trackPosition());
        }
    } else if (keyPath == QLatin1String("transportState")) {
        const int32_t state = facade_.transportState();
        if (state == MirroringFacade::kTransportStopped) {
            // The transport stopped while a session should be running, so this counts as an
            // automatic restart.
            if (isActive()) {
                log(QStringLiteral("Stopped for unclear reason when should be playing. Restart streaming!"));
                automaticRestart(false);
            } else if (restartWhenStopped_) {
                clearRestartWhenStopped();
                startStreaming();
                log(QStringLiteral("Restart streaming when stopped"));
            }
        } else if (state == MirroringFacade::kTransportPlaying && playbackState_ == kStarting) {
            playbackState_ = kMirroring;
            refreshStatusGUI();
        }
    }
}

void AppDelegate::runActivityCheckTimer()
{
    // Restarting the timer clears any previous chain first, so only one chain of ticks runs.
    stopActivityCheckTimer();
    scheduleActivityCheck();
}

void AppDelegate::scheduleActivityCheck()
{
    // Each tick arms the next before it checks, so a check may stop the timer.
    activityCheckTimer_ = scheduler_.after(std::chrono::seconds(1), guarded([this] {
        scheduleActivityCheck();
        checkActivityState();
    }));
}

void AppDelegate::stopActivityCheckTimer()
{
    if (activityCheckTimer_.isValid()) activityCheckTimer_.cancel();
    activityCheckTimer_ = TimerHandle();
}

void AppDelegate::checkActivityState()
{
    const uint64_t now = scheduler_.nowNanoseconds();
    const uint64_t limit = secondsToNs(trackPositionUpdateTimeout_);
    // Not checked before the first position update. Example: with a 10 s limit, the last update 12
    // s ago counts as stalled.
    const bool positionsStalled = lastTrackPositionUpdateTime_ && now - *lastTrackPositionUpdateTime_ > limit;
    if (Editions::isVantrel()) {
        const uint64_t lastRequest = lastTvDataRequestTime_.load();
        // A zero time means no request yet. The `now > lastRequest` test keeps the unsigned
        // difference from wrapping.
        const bool requestsStalled = lastRequest != 0 && now > lastRequest && now - lastRequest > limit;
        if (positionsStalled || requestsStalled) {
            log(QStringLiteral("trackPosition updates or TV data requests timeout. Restart streaming!"));
            automaticRestart(true);
            return;
        }
    } else if (positionsStalled) {
        log(QStringLiteral("trackPosition updates timeout. Restart streaming!"));
        automaticRestart(true);
        return;
    }
    // Too long in the starting state: the session stops and the failure alert follows.
    if (playbackState_ == kStarting && now - startPlaybackTime_ > secondsToNs(startTvPlaybackTimeout_)) {
        stopStreaming();
        scheduleFailureAlert();
    }
    refreshStatusGUI();
}

void AppDelegate::scheduleFailureAlert()
{
    // The alert appears one second after the stop.
    scheduler_.after(std::chrono::seconds(1), guarded([this] { showFailureAlert(); }));
}

void AppDelegate::showFailureAlert()
{
    // The device may already have been forgotten, so a generic word stands in for its name.
    const QString name = currentDevice_ ? currentDevice_->friendlyName : QStringLiteral("device");
    QString text;
    if (Editions::isVantrel()) {
        text = QStringLiteral("Failed playback at ") + name + QLatin1Char('.');
        // A nonzero time means the television did fetch data, so the advice is about the network's
        // quality rather than about reaching the program.
        if (lastTvDataRequestTime_.load() != 0) {
            text += QStringLiteral(
                "\n\nIf your computer screen appears on the TV but the playback regularly breaks, check your local "
                "network connection. Live video streaming performed by the application requires a reliable "
                "high-bandwidth network (not Internet but local network). If you have a wireless network, make sure "
                "to use an \"ac\" or at least \"n\" wireless router.\n\nSometimes it helps to restart the computer, "
                "the TV, and the network router.\n\nIf the issue persists, bring the computer and the TV closer to "
                "the wireless router. If still does not help, choose a lower NETWORK QUALITY configuration in the "
                "application menu.\nIf possible, connect both the TV and the computer using network cables instead "
                "of wireless.\n\nAvoid moving large data volumes on the network while mirroring. For example, "
                "copying files to/from a NAS.");
        } else {
            text += QStringLiteral(
                        "\n\nIt looks like the TV cannot reach the application. Please make sure the TV is connected "
                        "to the same local IP network as the computer, connect both to the same router.\n\nPlease "
                        "also check your firewall settings. Go to System Preferences… -> Security & Privacy -> "
                        "Firewall tab. Click the lock and enter your password to enable changes. Then click the "
                        "button Firewall Options… Make sure %1 is allowed to receive incoming network connections: "
                        "if it is present in the applications list, \"Allow incoming connections\" must be chosen "
                        "for it; if it is not present in the list, add it or check the option \"Automatically allow "
                        "signed software to receive incoming connections\". Quit the application and launch it "
                        "again.\n\nSometimes it helps to restart the computer, the TV, and the network router.")
                        .arg(applicationName());
        }
    } else {
        text = QStringLiteral("Failed playback at ") + name + QStringLiteral(". Please check your network connection.");
    }
    std::weak_ptr<int> weak = alive_;
    platform_.showAlert({AppAlert::Style::Warning, applicationName(), text,
                         {QStringLiteral("Stop"), QStringLiteral("Try again")}},
                        [this, weak](int button) {
                            // Only the second button, "Try again", restarts, with a fresh restart
                            // count.
                            if (!weak.lock() || button != 1) return;
                            consecutiveRestarts_ = 0;
                            restartStreaming(true);
                        });
}

// ---------------------------------------------------------------------------
// SDK delegate

void AppDelegate::readDataOfLengthCompletionBlock(uint64_t length, const KelvoroTVDelegate::DataCompletion& completion)
{
    // Requests without a reader use reader 0.
    readDataOfLengthForReaderCompletionBlock(length, 0, completion);
}

void AppDelegate::readDataOfLengthForReaderCompletionBlock(uint64_t length, uint64_t readerID,
                                                           const KelvoroTVDelegate::DataCompletion& completion)
{
    if (Editions::isVantrel()) {
        const uint64_t now = scheduler_.nowNanoseconds();
        // 1 stands in when the clock reads 0, because 0 is reserved for "no request yet".
        lastTvDataRequestTime_.store(now ? now : 1);
    }
    // Up to `length` bytes for this reader.
    const QByteArray data = platform_.tsDataOfMaxLength(length, readerID);
    if (completion) completion(data);
}

void AppDelegate::liveReaderFinished(uint64_t readerID)
{
    platform_.readerFinished(readerID);
}

std::optional<QByteArray> AppDelegate::nextTsPackets(uint64_t)
{
    // Always empty.
    return std::nullopt;
}

std::shared_ptr<const KelvoroTVDelegate> AppDelegate::makeSDKDelegate()
{
    auto delegate = std::make_shared<KelvoroTVDelegate>();
    // The delegate may be called on HTTP threads after this object is gone.
    std::weak_ptr<int> weak = alive_;
    // `raw` is used only after `weak` is checked, because these lambdas may outlive this object.
    AppDelegate* raw = this;
    delegate->readDataOfLengthCompletionBlock = [raw, weak](uint64_t length,
                                                            KelvoroTVDelegate::DataCompletion completion) {
        // Once this object is gone, the completion still gets an empty array, so the caller always
        // gets an answer.
        if (auto keep = weak.lock()) {
            raw->readDataOfLengthCompletionBlock(length, completion);
        } else if (completion) {
            completion(QByteArray());
        }
    };
    // The HTTP server asks through this one: every live response is a
    // reader of its own.
    delegate->readDataOfLengthForReaderCompletionBlock = [raw, weak](uint64_t length, uint64_t readerID,
                                                                     KelvoroTVDelegate::DataCompletion completion) {
        if (auto keep = weak.lock()) {
            raw->readDataOfLengthForReaderCompletionBlock(length, readerID, completion);
        } else if (completion) {
            completion(QByteArray());
        }
    };
    delegate->liveReaderFinished = [raw, weak](uint64_t readerID) {
        if (auto keep = weak.lock()) raw->liveReaderFinished(readerID);
    };
    // The SDK status follows the network (lost, found again).
    delegate->kelvorotvStatusChanged = [raw, weak](int32_t) {
        // Queued to this object's thread, and `weak` is checked again when the call runs.
        QMetaObject::invokeMethod(raw, [raw, weak] {
            if (weak.lock()) raw->refreshStatusGUI();
        }, Qt::QueuedConnection);
    };
    return delegate;
}
