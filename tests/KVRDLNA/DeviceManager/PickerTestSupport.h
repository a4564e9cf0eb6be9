/*
 * A gtest fixture builds the device picker's test world. setUpWorld resets the delegate, observer
 * and device manager singletons. It installs a delegate whose alert hook returns true, whose
 * automatic-picker answer is fixed per test, and whose alerts go into a vector. It then builds a
 * recording registry on the fake backend and scheduler, and hands SheetViews to the observer.
 * Tests call setUpWorld first; TearDown undoes it in roughly reverse order and then spins.
 */
#pragma once

// The device picker's world in tests: a registry on virtual time over the
// fake network (the controller tests' fixture), a host delegate that lets
// the SDK show its alerts and records them, and observer views that show
// the sheet as the programs do.

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/DeviceManager/KVRDeviceManager.h"
#include "KVRDLNA/DeviceManager/KVRDevicePicker.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KelvoroTVPrivate.h"
#include "tests/KVRDLNA/renderer/controller/ControllerTestSupport.h"
#include "tests/support/GuiTestSupport.h"

#include <QApplication>
#include <QDialog>

namespace pickertest {

using namespace controllertest;

inline const QString kSamsung = QStringLiteral("Samsung DTV DMR");

class SheetViews final : public KVRMoviePlayerObserverViews {
public:
    QObject* createCastButton(const QRect&, bool) override { return nullptr; }
    // Every call is counted, including refused ones, so a test can compare sheetsShown with
    // canShow false against what appeared; a sheet that is not a QDialog is reported shown without
    // being shown.
    bool showActionSheet(QObject* sheet) override
    {
        ++sheetsShown;
        if (!canShow) return false;
        auto* d = qobject_cast<QDialog*>(sheet);
        // The flags passed with Qt::Dialog added keep the sheet a separate dialog window over
        // sheetParent instead of an embedded child widget.
        if (d && sheetParent) d->setParent(sheetParent, d->windowFlags() | Qt::Dialog);
        if (d) d->show();
        return true;
    }
    void showNowPlayingViewForRenderer(const std::shared_ptr<KVRMediaRenderer>&) override { ++nowPlaying; }
    void hideTestPlayView() override { ++testPlayHidden; }
    bool canShow = true;
    // The window the sheet is shown over (its parent), if any.
    QWidget* sheetParent = nullptr;
    int sheetsShown = 0;
    int nowPlaying = 0;
    int testPlayHidden = 0;
};

class PickerFixture : public ::testing::Test {
protected:
    // automaticPicker: the host's answer, read when the observer is made.
    void setUpWorld(bool automaticPicker)
    {
        // Earlier tests may leave a delegate behind, so it is cleared before the new one is set.
        KVRDelegateAccess::resetForTesting();
        auto delegate = std::make_shared<KelvoroTVDelegate>();
        delegate->showSDKAlertForType = [](int32_t) { return true; };
        delegate->automaticDevicePicker = [automaticPicker] { return automaticPicker; };
        KVRDelegateAccess::setDelegate(delegate);
        KVRCommon::setAlertPresenter([this](const KVRCommon::Alert& a) { alerts.push_back(a); });

        capabilities = builtInCapabilities();
        // A failed assertion here returns only from setUpWorld, leaving registry and views unset
        // for the rest of the test.
        ASSERT_TRUE(capabilities);
        registry = defaultRecordingRegistry(backend, scheduler, *capabilities);

        views = std::make_shared<SheetViews>();
        KVRMoviePlayerObserver::setViews(views);
        KVRMoviePlayerObserver::resetForTesting();
        KVRDeviceManager::resetForTesting();
        KVRDeviceManager::setUserInterfaceIdiom(KVRDeviceManager::kIdiomDesktop);
        // The weak_ptr ties the observer to token_, and it is removed later through the same raw
        // pointer, so the counting lambda capturing this never outlives the fixture.
        KVRNotificationCenter::defaultCenter().addObserver(std::weak_ptr<const void>(token_),
                                                          QStringLiteral("KVRDidCancelDeviceSelection"),
                                                          [this](const KVRNotification&) { ++cancelPosts; });
    }
    void TearDown() override
    {
        KVRNotificationCenter::defaultCenter().removeObserver(token_.get());
        KVRDeviceManager::resetForTesting();
        KVRDeviceManager::setUserInterfaceIdiom(KVRDeviceManager::kIdiomDesktop);
        KVRMoviePlayerObserver::resetForTesting();
        KVRMoviePlayerObserver::setViews(nullptr);
        KVRMediaControllerWrapper::setDefaultWrapper(nullptr);
        registry.reset();
        KVRCommon::setAlertPresenter(nullptr);
        KVRDelegateAccess::resetForTesting();
        // Lets work posted by the resets run before the next test starts.
        spin();
    }
    void addRenderer(const QString& uuid, const QString& name)
    {
        // Only uuid and name vary: every renderer shares kSamsung and one address.
        registry->addMediaRenderer(makeDevice(uuid, kSamsung, QStringLiteral("10.0.0.2"), name));
        spin();
    }
    void spin()
    {
        // With a predicate that is never true, each call runs the Qt event loop for the full 5 ms;
        // the scheduler runs in between so events posted by its work are delivered too.
        guitestsupport::spinUntil([] { return false; }, std::chrono::milliseconds(5));
        scheduler.runPending();
        guitestsupport::spinUntil([] { return false; }, std::chrono::milliseconds(5));
    }
    KVRMoviePlayerObserver& observer() { return KVRMoviePlayerObserver::sharedInstance(); }
    KVRDeviceManager& manager() { return KVRDeviceManager::instance(); }
    QStringList titles(const KVRDevicePicker& sheet) const
    {
        QStringList out;
        for (qint64 i = 0; i < sheet.numberOfButtons(); ++i) out << sheet.buttonTitleAtIndex(i);
        return out;
    }

    FakeScheduler scheduler;
    FakeBackend backend;
    std::unique_ptr<KVRRendererCapabilitiesManager> capabilities;
    std::shared_ptr<KVRMediaControllerWrapper> registry;
    std::shared_ptr<SheetViews> views;
    std::vector<KVRCommon::Alert> alerts;
    int cancelPosts = 0;

private:
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

}  // namespace pickertest
