// The host part: the window, the SDK started with kvrviews as its delegate,
// the run's length, and the stop of a set that kvrviews made play.
//
//   --interface IFACE   the network the SDK uses (else it chooses)
//   --edition E         ostrel (default) or vantrel
//   --seconds N         run for N s (default 10), or until SIGINT/SIGTERM
//
// The delegate is kvrctl's (status lines, the facade's property lines),
// except that kvrviews lets the SDK show its alerts, offers its window as
// the view for the device picker, and answers the automatic-picker question
// with --automatic-picker. The modal overlay is shown in the window.

#include "tools/kvrviews/KvrviewsPart.h"

#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KelvoroTV.h"
#include "KVRDLNA/facade/KelvoroTV_DevicesAndMedia.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/renderer/controller/KVRMediaRenderer.h"
#include "KVRViews/Cast/KVRButton.h"
#include "KVRViews/Cast/KVRCastViews.h"
#include "KVRViews/Loading/KVRModalLoadingView.h"
#include "app/ApplicationMain.h"
#include "tools/SignalQuit.h"
#include "tools/kvrctl/KvrctlFacade.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

using KvrviewsPart::Run;
using KvrviewsPart::Stage;

KvrctlFacade::RunOptions gRunOptions;
// Set once kvrviews (its picker) handed something to a set to play.
bool gHandedOff = false;
std::shared_ptr<int> gToken = std::make_shared<int>(0);

bool step(Stage stage, Run& run)
{
    switch (stage) {
    case Stage::Prepare: {
        std::map<QString, QString> options;
        for (const char* name : {"seconds", "edition"})
            if (run.has(name)) options[QString::fromLatin1(name)] = run.value(name);
        if (const char* complaint = KvrctlFacade::readRunOptions(options, &gRunOptions)) {
            std::fprintf(stderr, "kvrviews: %s\n", complaint);
            return false;
        }
        return true;
    }
    case Stage::Window: {
        KvrctlFacade::prepareHost(gRunOptions.edition);
        installApplicationHooks();
        installApplicationUserInterface();
        auto* window = new QWidget();
        window->setObjectName(QStringLiteral("hostWindow"));
        window->setWindowTitle(QStringLiteral("kvrviews"));
        window->setGeometry(40, 40, 480, 320);
        run.window = window;
        // The host gives the overlays a place to appear.
        auto& modal = KVRModalLoadingView::sharedKVRModalLoadingView();
        modal.setShowLoadingViewInView(window);
        modal.setDefaultIPodView(window);
        modal.setDefaultIPadView(window);
        return true;
    }
    case Stage::Start: {
        if (run.has("interface")) KVRNetworking::instance().setInterfaceNameOverride(run.value("interface"));
        KvrctlFacade::printPropertyChanges();
        auto delegate = KvrctlFacade::makeDelegate({}, nullptr);
        delegate->showSDKAlertForType = [](int32_t) { return true; };
        const bool automatic = run.has("automatic-picker");
        delegate->automaticDevicePicker = [automatic] { return automatic; };
        QPointer<QWidget> window = run.window;
        delegate->viewForDevicePicker = [window]() -> QObject* { return window.data(); };
        for (const auto& extend : run.delegateExtensions) extend(*delegate);
        KVRNotifications::RegisterObserverForNotificationWithSelector(
            std::weak_ptr<const void>(gToken), KVR_SET_RENDERER_PLAYLIST, [](const KVRNotification&) { gHandedOff = true; });
        KelvoroTV::startWithDelegate(delegate);
        // The panel's Close and the information HUD, now that the observer
        // can read the delegate.
        KVRCastViews::installObserverHooks();
        SignalQuit::install();
        QTimer::singleShot(int(gRunOptions.seconds * 1000), QCoreApplication::instance(), &QCoreApplication::quit);
        return true;
    }
    case Stage::Show: {
        // The observer's standalone button, where the observer placed it.
        if (auto* button = qobject_cast<KVRButton*>(KVRMoviePlayerObserver::sharedInstance().standaloneKelvoroTVButton())) {
            button->setParent(run.window);
            button->show();
        }
        run.window->show();
        return true;
    }
    case Stage::Finish: {
        // A set that plays because of us is stopped before we leave.
        // The set's own state, as its events report it (the facade's
        // property turns to stopped as soon as the stop is asked for).
        auto currentRenderer = [] {
            const auto registry = KVRMediaControllerWrapper::defaultWrapper();
            return registry ? registry->currentMediaRenderer() : nullptr;
        };
        auto setState = [&] {
            const auto renderer = currentRenderer();
            return renderer && renderer->state() ? renderer->state()->transportState() : KVRTransportStateStopped;
        };
        auto stopped = [&] {
            const auto state = setState();
            return state == KVRTransportStateStopped || state == KVRTransportStateNoMediaPresent;
        };
        if (gHandedOff && !stopped()) {
            KelvoroTV_DevicesAndMedia::stopMediaOnCurrentDevice();
            QElapsedTimer waited, asked;
            waited.start();
            asked.start();
            while (waited.elapsed() < 5000 && !stopped()) {
                // Polling rests once the renderer's queue is empty: ask for
                // a fresh state, or the stop would only be seen at the end
                // of the wait.
                if (asked.elapsed() >= 300) {
                    if (const auto renderer = currentRenderer()) renderer->addUpdateTask();
                    asked.restart();
                }
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            }
        }
        return true;
    }
    default:
        return true;
    }
}

const KvrviewsPart::Registrar registrar(
    "host",
    {"--interface IFACE  --edition ostrel|vantrel  --seconds N (default 10)\n"
     "      starts the SDK with kvrviews as its delegate in a host window with the\n"
     "      standalone cast button; prints statuses and the facade's property changes",
     {"interface", "edition", "seconds"},
     {},
     step});

}  // namespace
