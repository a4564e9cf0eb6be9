#include "app/ApplicationMain.h"

#include "app/AppDelegate.h"
#include "app/SDKMirroringFacade.h"
#include "app/SystemAppPlatform.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Defaults.h"
#include "platform/settings/SingleInstanceLock.h"

#include "KVRViews/Cast/KVRCastViews.h"
#include "KVRViews/Images/KVRImageHooks.h"
#include "KVRViews/Loading/KVRModalLoadingView.h"
#include "KVRCommon/KVRDDPerformDebugger.h"
#include "KVRCommon/UIExtensions/KVRAlertView.h"
#include "KVRDLNA/renderer/controller/KVRRegistryHooks.h"

#include "platform/audio/PulseAudioHardware.h"
#include "platform/audio/SystemAudioOutput.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QtGlobal>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int gSignalFds[2] = {-1, -1};
AppDelegate* gDelegate = nullptr;

void onSignal(int)
{
    char c = 1;
    [[maybe_unused]] auto n = ::write(gSignalFds[0], &c, 1);
}

bool haveDisplay()
{
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ||
           qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

}  // namespace

void installApplicationHooks()
{
    KVRImageHooks::install();
}

void installApplicationUserInterface()
{
    KVRAlertView::installAsSDKAlertPresenter();
    // The registry, the controllers and the task manager show and hide the
    // modal overlay through its hook; the observer's cast buttons and the
    // device picker's sheet are these views.
    KVRModalLoadingView::installAsOverlayHook();
    KVRCastViews::install();
}

void startSDKHooks()
{
    // "DDPerformDebug" decides once, at start, whether the SDK's deferred
    // calls (main-thread calls, scheduler timers) are traced.
    KVRDDPerformDebugger::installDeferredCallTracing();
    // The layers below the device registry reach it through these hooks.
    KVRRegistryHooks::install();
}

int runApplication(Edition edition, int argc, char** argv)
{
    Editions::setCurrent(edition);
    const QString name = Editions::name(edition);

    // One copy per edition and user, decided before anything else: a second
    // copy would reset the first one's audio output, show a second icon,
    // find the server port taken and clear the first one's image downloads.
    SingleInstanceLock instanceLock(name);
    switch (instanceLock.tryAcquire()) {
    case SingleInstanceLock::Result::Acquired:
        break;
    case SingleInstanceLock::Result::HeldElsewhere:
        std::fprintf(stderr, "%s is already running (lock %s); this copy exits.\n", qPrintable(name),
                     qPrintable(instanceLock.path()));
        return 0;
    case SingleInstanceLock::Result::Failed:
        // Without a lock file the program still runs: refusing to start
        // would be worse than the faults a second copy brings.
        std::fprintf(stderr, "%s: cannot check for a running copy (%s); starting anyway.\n", qPrintable(name),
                     qPrintable(instanceLock.errorString()));
        break;
    }

    if (!haveDisplay()) {
        // A tray program needs a desktop; without one it still runs its
        // services, with no visible menu.
        qWarning("%s: no display found (DISPLAY is not set); running without a status menu",
                 qPrintable(name));
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    QApplication app(argc, argv);
    startSDKHooks();
    QApplication::setOrganizationName(name);
    QApplication::setApplicationName(name);
    QApplication::setApplicationVersion(QStringLiteral("1.0"));
    QApplication::setQuitOnLastWindowClosed(false);
    installApplicationHooks();
    installApplicationUserInterface();

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, gSignalFds) == 0) {
        auto* notifier = new QSocketNotifier(gSignalFds[1], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            char c;
            [[maybe_unused]] auto n = ::read(gSignalFds[1], &c, 1);
            qInfo("quit requested");
            // As the menu's Quit: a running session is stopped first and the
            // television gets a second to receive the stop.
            if (gDelegate)
                gDelegate->quit(nullptr);
            else
                QApplication::quit();
        });
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }

    // A run that ended without stopping its mirroring session may have
    // left the system output on the virtual device: put it back. The exit
    // hooks cover this run (signals whose default action ends the program).
    SystemAudioOutput::restoreAfterAbnormalExit(PulseAudioHardware::shared());
    SystemAudioOutput::installExitHooks();

    SystemAppPlatform platform;
    SDKMirroringFacade facade;
    int rc = 0;
    {
        AppDelegate delegate(facade, platform, MainThreadScheduler::shared(), Defaults::standard());
        gDelegate = &delegate;
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] {
            delegate.applicationWillTerminate();
        });
        delegate.applicationDidFinishLaunching();

        qInfo("%s started", qPrintable(name));
        rc = app.exec();
        gDelegate = nullptr;
    }
    Defaults::standard().synchronize();
    qInfo("%s stopped", qPrintable(name));
    return rc;
}
