#pragma once

#include <any>
#include <functional>

class QMessageBox;

// Alerts are QMessageBox windows. Qt widgets live on the main thread only, so
// an alert is either made there and handed to showOnMainThread, or made there
// on request by the factory overload.
namespace KVRAlertView {

// Asks the main thread to show the alert and returns at once, from any thread.
// The alert is shown without blocking the caller or the rest of the program
// (not modal), its texts are shown as plain text, never as rich text, and it
// deletes itself once it is closed: keep a QPointer to it, not a plain
// pointer, when it is needed afterwards. An alert deleted before the main
// thread gets to it is skipped.
void showOnMainThread(QMessageBox* alert);

// The same for an alert made by `makeAlert`, called on the main thread.
// A factory that gives no alert shows nothing.
void showOnMainThread(std::function<QMessageBox*()> makeAlert);

// An extra object kept with the alert for as long as the alert exists: the
// alert holds a copy of the value (a std::shared_ptr keeps its object alive).
// An empty value drops the one held.
void setViewdelegate(QMessageBox* alert, std::any viewdelegate);

// The value set with setViewdelegate, empty when none is set.
std::any viewdelegate(const QMessageBox* alert);

// Makes these alerts the SDK's (KVRCommon::setAlertPresenter): an SDK alert
// the host lets the SDK show becomes a message box with its title, message,
// cancel button and further buttons in that order, shown with
// showOnMainThread. A press reaches the alert's delegate with the button's
// index: the cancel button is 0 and the others follow. The programs install
// it at start-up.
void installAsSDKAlertPresenter();

}  // namespace KVRAlertView
