#pragma once

#include "KVRDLNA/DeviceManager/KVRDevicePicker.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

// Lets the user choose a television from an action sheet (KVRDevicePicker)
// and hands playback to it: the SDK's cast buttons open it. The movie-player
// observer's player state carries the flow: 0 idle, 1 while a sheet is up,
// 4 after a selection, 2 after "More Information", back to 0 on cancel or
// on a failed show or selection. Messages go through the SDK alert flow
// (type 4). A sheet that goes away without an answer (with the window it was
// shown over) is a cancel. One instance per process; main thread only.
class KVRDeviceManager : public QObject {
    Q_OBJECT
public:
    // The device idioms of the sheet's layout: only the phone idiom has a
    // "Cancel" button. A desktop is not a phone: the sheet is cancelled by
    // closing it.
    static constexpr int kIdiomPhone = 0;
    static constexpr int kIdiomPad = 1;
    static constexpr int kIdiomDesktop = 5;

    static inline const QString kNoPlayersText = QStringLiteral(
        "We didn't find players in Your network. Please check they're connected to the same network and on.");
    static inline const QString kMoreInformationTitle = QStringLiteral("More Information");
    static inline const QString kCancelTitle = QStringLiteral("Cancel");

    static KVRDeviceManager& instance();
    // Tests: the next instance() is made afresh (an open sheet goes too).
    static void resetForTesting();
    static void setUserInterfaceIdiom(int idiom);
    static int userInterfaceIdiom();

    bool showDevicePicker();
    bool showDevicePickerStandalone(bool standalone);
    bool showDevicePickerToTest(bool testPlay);

    void actionSheetClickedButtonAtIndex(KVRDevicePicker* sheet, qint64 index);
    void _cancelDevicePicking();
    void playOnCurrentRenderer();
    void displayAlert(const QString& text);

    QList<KVRRendererDevicePtr> rendererDevices() const { return rendererDevices_; }
    void setRendererDevices(const QList<KVRRendererDevicePtr>& devices) { rendererDevices_ = devices; }
    bool testPlay() const { return testPlay_; }
    bool standalone() const { return standalone_; }
    // The sheet shown now, or none.
    KVRDevicePicker* devicePicker() const { return picker_; }

    // "%@ (%@)": the friendly name and the last four characters of the UUID.
    static QString labelTextForRenderer(const KVRRendererDevice& device);

private:
    KVRDeviceManager() = default;
    ~KVRDeviceManager() override;
    void decorateRendererButtons(KVRDevicePicker& sheet, qint64 firstRendererIndex);
    void sheetDestroyed(const void* sheet);
    void log(const QString& message) const;

    QList<KVRRendererDevicePtr> rendererDevices_;
    QImage play2TVIcon_;
    QImage playIcon_;
    QImage helpIcon_;
    bool iconsTaken_ = false;
    bool testPlay_ = false;
    bool standalone_ = false;
    QPointer<KVRDevicePicker> picker_;
    // The sheet shown and not yet answered (only compared, never used): one
    // destroyed before its answer cancels the picking.
    const void* unansweredSheet_ = nullptr;
};
