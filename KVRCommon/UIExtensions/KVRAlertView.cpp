/*
 * Shows QMessageBox alerts from any thread by queueing them onto the main thread, where presentNow
 * switches them to plain text, makes them non-modal and self-deleting, and then shows them. A
 * hidden child holder lets callers attach one std::any value that is destroyed with the alert.
 * installAsSDKAlertPresenter builds a box for each SDK alert and maps button presses back to
 * indices through the list of buttons it added.
 */
#include "KVRCommon/UIExtensions/KVRAlertView.h"

#include "KVRCommon/KVRCommon.h"
#include "platform/dispatch/MainThread.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace KVRAlertView {

namespace {

const char* const kViewdelegateHolderName = "kvr_viewdelegate";

// Keeps the extra object as a child of the alert, so it goes when the alert goes.
class ViewdelegateHolder final : public QObject {
public:
    explicit ViewdelegateHolder(QObject* parent) : QObject(parent)
    {
        setObjectName(QString::fromLatin1(kViewdelegateHolderName));
    }
    std::any value;
};

// Returns the first holder child found. setViewdelegate reuses an existing holder, so an alert
// never gets more than one holder through it.
ViewdelegateHolder* holderOf(const QMessageBox* alert)
{
    for (QObject* child : alert->children()) {
        if (auto* holder = dynamic_cast<ViewdelegateHolder*>(child)) return holder;
    }
    return nullptr;
}

void presentNow(QMessageBox* alert)
{
    // Alert texts often carry what a peer sent; never let them be read as markup.
    alert->setTextFormat(Qt::PlainText);
    // The box's other labels, such as the informative text, are switched as well as the main text.
    for (QLabel* label : alert->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    alert->setWindowModality(Qt::NonModal);
    alert->setModal(false);
    alert->setAttribute(Qt::WA_DeleteOnClose, true);
    alert->show();
}

}  // namespace

void showOnMainThread(QMessageBox* alert)
{
    if (!alert) return;
    // The QPointer turns null when the alert is destroyed, which is how the queued task detects an
    // alert deleted in the meantime.
    QPointer<QMessageBox> guarded(alert);
    MainThread::async([guarded] {
        if (guarded) presentNow(guarded.data());
    });
}

void showOnMainThread(std::function<QMessageBox*()> makeAlert)
{
    if (!makeAlert) return;
    MainThread::async([makeAlert = std::move(makeAlert)] {
        if (QMessageBox* alert = makeAlert()) presentNow(alert);
    });
}

void setViewdelegate(QMessageBox* alert, std::any viewdelegate)
{
    if (!alert) return;
    ViewdelegateHolder* holder = holderOf(alert);
    if (!viewdelegate.has_value()) {
        // Deleting the holder drops the stored value with it. When there is no holder this deletes
        // nullptr, which does nothing.
        delete holder;
        return;
    }
    if (!holder) holder = new ViewdelegateHolder(alert);
    holder->value = std::move(viewdelegate);
}

std::any viewdelegate(const QMessageBox* alert)
{
    if (!alert) return {};
    const ViewdelegateHolder* holder = holderOf(alert);
    return holder ? holder->value : std::any();
}

void installAsSDKAlertPresenter()
{
    KVRCommon::setAlertPresenter([](const KVRCommon::Alert& alert) {
        auto* box = new QMessageBox(QMessageBox::NoIcon, alert.title, alert.message);
        QList<QAbstractButton*> buttons;
        // The cancel button goes first in the list. With a cancel and two other buttons the
        // indices are 0, 1 and 2. Without a cancel, the first other button is 0.
        if (alert.cancelButton) buttons.append(box->addButton(*alert.cancelButton, QMessageBox::RejectRole));
        for (const QString& title : alert.otherButtons) buttons.append(box->addButton(title, QMessageBox::AcceptRole));
        if (alert.onButton) {
            // The box is the connection's context, so the connection ends when the box deletes
            // itself. A button that is not in the list gives -1 and is ignored.
            QObject::connect(box, &QMessageBox::buttonClicked, box,
                             [buttons, onButton = alert.onButton](QAbstractButton* button) {
                                 const qsizetype index = buttons.indexOf(button);
                                 if (index >= 0) onButton(int(index));
                             });
        }
        showOnMainThread(box);
    });
}

}  // namespace KVRAlertView
