// The view lines: one JSON line per change of a view the SDK shows,
//   {"event":"view","name":"castButton"|"picker"|"pickerButton"|"overlay"|"alert",
//    "visible":true|false,"rect":[x,y,w,h],"title":"…"}
// with the rectangle in screen coordinates (so that a test can click it).
// A line is printed when a view's visibility, rectangle or title changes.
// The cast button counts as visible when the button itself decides so; a
// picker button's title is the label over it ("Living Room (9f3a)") or its
// own text; an alert's title is the SDK alert's title (its message after a
// line break),
// and its buttons are reported as "alertButton" with their texts.

#include "tools/kvrviews/KvrviewsPart.h"

#include "KVRViews/Cast/KVRButton.h"
#include "KVRViews/Loading/KVRLoadingView.h"
#include "tools/kvrctl/KvrctlUPnP.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <map>

namespace {

using KvrviewsPart::Run;
using KvrviewsPart::Stage;

struct Shown {
    bool visible = false;
    QRect rect;
    QString title;
};

class ViewLines final : public QObject {
public:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowTitleChange: {
            if (auto* w = qobject_cast<QWidget*>(object)) {
                const QString name = nameOf(w);
                if (!name.isEmpty()) {
                    // After the event took effect.
                    QPointer<QWidget> guarded(w);
                    QMetaObject::invokeMethod(this, [this, guarded, name] { report(guarded, name); },
                                              Qt::QueuedConnection);
                }
            }
            break;
        }
        default:
            break;
        }
        return false;
    }

private:
    static QString nameOf(QWidget* w)
    {
        if (qobject_cast<QMessageBox*>(w)) return QStringLiteral("alert");
        if (qobject_cast<QAbstractButton*>(w) && qobject_cast<QMessageBox*>(w->window()))
            return QStringLiteral("alertButton");
        const QString name = w->objectName();
        static const QStringList names = {QStringLiteral("castButton"), QStringLiteral("picker"),
                                          QStringLiteral("pickerButton"), QStringLiteral("overlay"),
                                          QStringLiteral("webVideo"), QStringLiteral("embeddedCastButton")};
        return names.contains(name) ? name : QString();
    }

    static QString titleOf(QWidget* w, const QString& name)
    {
        if (auto* box = qobject_cast<QMessageBox*>(w))
            return box->text().isEmpty() ? box->windowTitle() : box->windowTitle() + '\n' + box->text();
        if (auto* overlay = qobject_cast<KVRLoadingView*>(w)) return overlay->text();
        if (name == QLatin1String("alertButton")) return static_cast<QAbstractButton*>(w)->text();
        if (name == QLatin1String("pickerButton")) {
            auto* button = static_cast<QPushButton*>(w);
            if (QWidget* sheet = button->parentWidget()) {
                for (auto* label : sheet->findChildren<QLabel*>(QStringLiteral("pickerLabel")))
                    if (button->geometry().contains(label->geometry().center())) return label->text();
            }
            return button->text();
        }
        return w->windowTitle();
    }

    void report(const QPointer<QWidget>& guarded, const QString& name)
    {
        QWidget* w = guarded.data();
        Shown now;
        const void* key = w;
        if (w) {
            bool visible = w->isVisible();
            if (auto* button = qobject_cast<KVRButton*>(w)) {
                visible = visible && button->isButtonVisible();
                if (!connected_.count(button)) {
                    connected_[button] = true;
                    QPointer<QWidget> g(button);
                    QObject::connect(button, &KVRButton::buttonVisibilityChanged, this,
                                     [this, g, name](bool) { report(g, name); });
                }
            }
            now.visible = visible;
            now.rect = QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
            now.title = titleOf(w, name);
        }
        auto it = last_.find(key);
        if (!w) return;  // gone: its Hide was reported before
        if (it != last_.end() && it->second.visible == now.visible && it->second.rect == now.rect &&
            it->second.title == now.title)
            return;
        if (it == last_.end() && !now.visible) return;  // never shown: nothing to say yet
        if (it == last_.end())
            QObject::connect(w, &QObject::destroyed, this, [this, key] {
                last_.erase(key);
                connected_.erase(key);
            });
        last_[key] = now;
        const QString rect = QStringLiteral("[%1,%2,%3,%4]")
                                 .arg(now.rect.x())
                                 .arg(now.rect.y())
                                 .arg(now.rect.width())
                                 .arg(now.rect.height());
        KvrviewsPart::printLine(KvrctlUPnP::jsonLine({{QStringLiteral("event"), QStringLiteral("view")},
                                                      {QStringLiteral("name"), name},
                                                      {QStringLiteral("visible"),
                                                       now.visible ? QStringLiteral("true") : QStringLiteral("false"),
                                                       true},
                                                      {QStringLiteral("rect"), rect, true},
                                                      {QStringLiteral("title"), now.title}}));
        // A sheet's buttons are reported with it.
        if (name == QLatin1String("picker"))
            for (auto* b : w->findChildren<QPushButton*>(QStringLiteral("pickerButton"))) report(b, QStringLiteral("pickerButton"));
        if (name == QLatin1String("alert"))
            for (auto* b : w->findChildren<QAbstractButton*>()) report(b, QStringLiteral("alertButton"));
    }

    std::map<const void*, Shown> last_;
    std::map<const void*, bool> connected_;
};

bool step(Stage stage, Run&)
{
    if (stage == Stage::Window) qApp->installEventFilter(new ViewLines());
    return true;
}

const KvrviewsPart::Registrar registrar("viewlines",
                                        {"(always) one JSON line per change of a view: castButton, picker,\n"
                                         "      pickerButton, overlay, alert, with its rectangle on the screen",
                                         {},
                                         {},
                                         step});

}  // namespace
