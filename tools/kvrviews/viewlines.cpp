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
// With --url also "moviePlayer", "controls" (and "controls.playPause",
// "controls.position", "controls.elapsed", "controls.remaining"), the
// now-playing panel "nowPlaying" and its widgets "nowPlaying.<role>"
// (title, elapsed, remaining, position, volume, pause, stop, previous, next,
// mute, autoplay, close). Labels and sliders add "value": a label's text, a
// slider's position as a number (with "range":[min,max]). A widget faded
// out by a graphics opacity effect (the controls) counts as not visible.
// Views are looked at again every 200 ms, so that text, value and position
// changes without an event of their own are reported too.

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
#include <QGraphicsOpacityEffect>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <map>

namespace {

using KvrviewsPart::Run;
using KvrviewsPart::Stage;

struct Shown {
    bool visible = false;
    QRect rect;
    QString title;
    QString value;  // JSON text, empty for none
    QString range;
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
        static const QStringList names = {
            QStringLiteral("castButton"),           QStringLiteral("picker"),
            QStringLiteral("pickerButton"),         QStringLiteral("overlay"),
            QStringLiteral("webVideo"),             QStringLiteral("embeddedCastButton"),
            QStringLiteral("moviePlayer"),          QStringLiteral("controls"),
            QStringLiteral("controls.playPause"),   QStringLiteral("controls.position"),
            QStringLiteral("controls.elapsed"),     QStringLiteral("controls.remaining"),
            QStringLiteral("nowPlaying"),           QStringLiteral("nowPlaying.title"),
            QStringLiteral("nowPlaying.elapsed"),   QStringLiteral("nowPlaying.remaining"),
            QStringLiteral("nowPlaying.position"),  QStringLiteral("nowPlaying.volume"),
            QStringLiteral("nowPlaying.pause"),     QStringLiteral("nowPlaying.stop"),
            QStringLiteral("nowPlaying.previous"),  QStringLiteral("nowPlaying.next"),
            QStringLiteral("nowPlaying.mute"),      QStringLiteral("nowPlaying.autoplay"),
            QStringLiteral("nowPlaying.close")};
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
            // Faded out (by an opacity effect on it or an ancestor).
            for (QWidget* p = w; p && visible; p = p->parentWidget())
                if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(p->graphicsEffect()))
                    visible = effect->isEnabled() ? effect->opacity() >= 0.5 : visible;
            now.visible = visible;
            if (auto* label = qobject_cast<QLabel*>(w)) {
                // The text as a JSON string: the value part of {"v":"…"}.
                const QString object = KvrctlUPnP::jsonLine({{QStringLiteral("v"), label->text()}});
                now.value = object.mid(5, object.size() - 6);
            } else if (auto* slider = qobject_cast<QAbstractSlider*>(w)) {
                now.value = QString::number(slider->value());
                now.range = QStringLiteral("[%1,%2]").arg(slider->minimum()).arg(slider->maximum());
            }
            now.rect = QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
            now.title = titleOf(w, name);
        }
        auto it = last_.find(key);
        if (!w) return;  // gone: its Hide was reported before
        if (!watched_.count(key)) {
            // Looked at again from now on, even while not shown.
            watched_[key] = {guarded, name};
            QObject::connect(w, &QObject::destroyed, this, [this, key] {
                last_.erase(key);
                connected_.erase(key);
                watched_.erase(key);
            });
        }
        if (it != last_.end() && it->second.visible == now.visible && it->second.rect == now.rect &&
            it->second.title == now.title && it->second.value == now.value && it->second.range == now.range)
            return;
        if (it == last_.end() && !now.visible) return;  // never shown: nothing to say yet
        last_[key] = now;
        const QString rect = QStringLiteral("[%1,%2,%3,%4]")
                                 .arg(now.rect.x())
                                 .arg(now.rect.y())
                                 .arg(now.rect.width())
                                 .arg(now.rect.height());
        std::vector<KvrctlUPnP::Field> fields = {
            {QStringLiteral("event"), QStringLiteral("view")},
            {QStringLiteral("name"), name},
            {QStringLiteral("visible"), now.visible ? QStringLiteral("true") : QStringLiteral("false"), true},
            {QStringLiteral("rect"), rect, true},
            {QStringLiteral("title"), now.title}};
        if (!now.value.isEmpty()) fields.push_back({QStringLiteral("value"), now.value, true});
        if (!now.range.isEmpty()) fields.push_back({QStringLiteral("range"), now.range, true});
        const QString line = KvrctlUPnP::jsonLine(fields);
        KvrviewsPart::printLine(line);
        // A sheet's buttons are reported with it.
        if (name == QLatin1String("picker"))
            for (auto* b : w->findChildren<QPushButton*>(QStringLiteral("pickerButton"))) report(b, QStringLiteral("pickerButton"));
        if (name == QLatin1String("alert"))
            for (auto* b : w->findChildren<QAbstractButton*>()) report(b, QStringLiteral("alertButton"));
    }

public:
    // Looks at every reported view again.
    void recheck()
    {
        const auto watched = watched_;
        for (const auto& [key, entry] : watched)
            if (entry.first) report(entry.first, entry.second);
    }

private:
    std::map<const void*, std::pair<QPointer<QWidget>, QString>> watched_;
    std::map<const void*, Shown> last_;
    std::map<const void*, bool> connected_;
};

bool step(Stage stage, Run&)
{
    if (stage == Stage::Window) {
        auto* lines = new ViewLines();
        qApp->installEventFilter(lines);
        auto* timer = new QTimer(lines);
        QObject::connect(timer, &QTimer::timeout, lines, [lines] { lines->recheck(); });
        timer->start(200);
    }
    return true;
}

const KvrviewsPart::Registrar registrar("viewlines",
                                        {"(always) one JSON line per change of a view: castButton, picker,\n"
                                         "      pickerButton, overlay, alert, with its rectangle on the screen",
                                         {},
                                         {},
                                         step});

}  // namespace
