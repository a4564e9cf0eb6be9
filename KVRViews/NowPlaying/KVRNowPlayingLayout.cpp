/*
 * Builds the now-playing panel's widgets and icons in code. makeOutlets creates a parentless
 * content widget with a top row (logo, wrapping title, close button) above a controls widget. The
 * controls widget holds the time row around the position slider and a row of transport buttons
 * ending in the volume slider. Every widget gets a "nowPlaying."-prefixed object name, and the
 * returned outlets point into this tree. makeIcons renders each icon once through drawn, into its
 * own small pixmap.
 */
#include "KVRViews/NowPlaying/KVRNowPlayingLayout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

namespace {

// Makes a tool button that shows its text beside a 24x24 icon and is named after its role, so a
// host or a test can find it by object name.
QToolButton* button(QWidget* parent, const QString& role, const QString& tip)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(QStringLiteral("nowPlaying.") + role);
    b->setToolTip(tip);
    b->setIconSize(QSize(24, 24));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    return b;
}

QLabel* label(QWidget* parent, const QString& role)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QStringLiteral("nowPlaying.") + role);
    return l;
}

// Both sliders get the 0..kSliderSteps range that the panel maps to 0..1.
QSlider* slider(QWidget* parent, const QString& role)
{
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(QStringLiteral("nowPlaying.") + role);
    s->setRange(0, KVRNowPlayingOutlets::kSliderSteps);
    return s;
}

// Each icon gets its own 48x48 pixmap cleared to transparent. The painter starts with no pen and a
// dark brush, so shapes come out filled unless a lambda switches to a pen. end() finishes painting
// before the pixmap is wrapped in an icon.
QIcon drawn(const std::function<void(QPainter&)>& draw)
{
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 40, 40));
    draw(p);
    p.end();
    return QIcon(pixmap);
}

// The filled speaker body shared by the three mute icons; callers draw a wave or a cross after it.
void speaker(QPainter& p)
{
    QPainterPath path;
    path.moveTo(6, 18);
    path.lineTo(16, 18);
    path.lineTo(28, 8);
    path.lineTo(28, 40);
    path.lineTo(16, 30);
    path.lineTo(6, 30);
    path.closeSubpath();
    p.drawPath(path);
}

}  // namespace

KVRNowPlayingOutlets KVRNowPlayingLayout::makeOutlets()
{
    KVRNowPlayingOutlets o;
    // Left without a parent: the panel reparents it when it is constructed.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("nowPlaying.content"));
    content->setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(content);

    auto* top = new QHBoxLayout;
    o.kelvoroLogoImage = label(content, QStringLiteral("logo"));
    o.titleLabel = label(content, QStringLiteral("title"));
    o.titleLabel->setWordWrap(true);
    o.closeButton = button(content, QStringLiteral("close"), QStringLiteral("Close"));
    o.closeButton->setText(QStringLiteral("Close"));
    top->addWidget(o.kelvoroLogoImage);
    // Stretch factor 1 gives the title the spare width between the logo and the close button.
    top->addWidget(o.titleLabel, 1);
    top->addWidget(o.closeButton);
    outer->addLayout(top);

    // The controls sit in their own child widget so the panel can raise them above the rest of the
    // content.
    auto* controls = new QWidget(content);
    controls->setObjectName(QStringLiteral("nowPlaying.controls"));
    auto* inner = new QVBoxLayout(controls);
    auto* timeRow = new QHBoxLayout;
    o.playbackTimeLabel = label(controls, QStringLiteral("elapsed"));
    o.playbackProgressSlider = slider(controls, QStringLiteral("position"));
    o.playbackTimeRemainingLabel = label(controls, QStringLiteral("remaining"));
    timeRow->addWidget(o.playbackTimeLabel);
    timeRow->addWidget(o.playbackProgressSlider, 1);
    timeRow->addWidget(o.playbackTimeRemainingLabel);
    inner->addLayout(timeRow);

    auto* buttons = new QHBoxLayout;
    o.previousButton = button(controls, QStringLiteral("previous"), QStringLiteral("Previous"));
    o.playPauseButton = button(controls, QStringLiteral("pause"), QStringLiteral("Play/Pause"));
    o.stopButton = button(controls, QStringLiteral("stop"), QStringLiteral("Stop"));
    o.nextButton = button(controls, QStringLiteral("next"), QStringLiteral("Next"));
    o.muteButton = button(controls, QStringLiteral("mute"), QStringLiteral("Mute"));
    o.autoplayButton = button(controls, QStringLiteral("autoplay"), QStringLiteral("Autoplay"));
    o.volumeSlider = slider(controls, QStringLiteral("volume"));
    // Buttons are added in this left-to-right order; the volume slider follows with stretch and
    // takes the remaining width.
    for (QWidget* w : {static_cast<QWidget*>(o.previousButton), static_cast<QWidget*>(o.playPauseButton),
                       static_cast<QWidget*>(o.stopButton), static_cast<QWidget*>(o.nextButton),
                       static_cast<QWidget*>(o.muteButton), static_cast<QWidget*>(o.autoplayButton)})
        buttons->addWidget(w);
    buttons->addWidget(o.volumeSlider, 1);
    inner->addLayout(buttons);
    outer->addWidget(controls);
    // The trailing stretch keeps the rows packed at the top when the panel is taller than they
    // need.
    outer->addStretch(1);

    o.contentView = content;
    o.controlsView = controls;
    return o;
}

KVRNowPlayingIcons KVRNowPlayingLayout::makeIcons()
{
    KVRNowPlayingIcons i;
    i.playIcon = drawn([](QPainter& p) { p.drawPolygon(QPolygonF({QPointF(14, 8), QPointF(40, 24), QPointF(14, 40)})); });
    i.pauseIcon = drawn([](QPainter& p) {
        p.drawRect(12, 8, 9, 32);
        p.drawRect(27, 8, 9, 32);
    });
    i.stopIcon = drawn([](QPainter& p) { p.drawRect(10, 10, 28, 28); });
    i.nextIcon = drawn([](QPainter& p) {
        p.drawPolygon(QPolygonF({QPointF(8, 10), QPointF(30, 24), QPointF(8, 38)}));
        p.drawRect(32, 10, 6, 28);
    });
    i.prevIcon = drawn([](QPainter& p) {
        p.drawPolygon(QPolygonF({QPointF(40, 10), QPointF(18, 24), QPointF(40, 38)}));
        p.drawRect(10, 10, 6, 28);
    });
    i.muteIcon = drawn(speaker);
    i.muteOffIcon = drawn([](QPainter& p) {
        speaker(p);
        p.setPen(QPen(QColor(40, 40, 40), 3));
        p.setBrush(Qt::NoBrush);
        // Qt angles are in sixteenths of a degree: a 120-degree outline arc centred on the
        // right-hand side, drawn as a sound wave.
        p.drawArc(QRectF(22, 14, 18, 20), -60 * 16, 120 * 16);
    });
    i.muteOnIcon = drawn([](QPainter& p) {
        speaker(p);
        p.setPen(QPen(QColor(200, 30, 30), 3));
        p.drawLine(32, 16, 44, 32);
        p.drawLine(44, 16, 32, 32);
    });
    i.repeatIcon = drawn([](QPainter& p) {
        p.setPen(QPen(QColor(40, 40, 40), 4));
        p.setBrush(Qt::NoBrush);
        // Starts at 30 degrees and sweeps 300, leaving a 60-degree gap in the ring.
        p.drawArc(QRectF(8, 8, 32, 32), 30 * 16, 300 * 16);
    });
    // Autoplay reuses the repeat picture; QIcon copies share their data.
    i.autoplayIcon = i.repeatIcon;
    i.shuffleIcon = drawn([](QPainter& p) {
        p.setPen(QPen(QColor(40, 40, 40), 4));
        p.drawLine(8, 12, 40, 36);
        p.drawLine(8, 36, 40, 12);
    });
    i.kelvoroLogo = drawn([](QPainter& p) {
        p.setBrush(QColor(30, 110, 200));
        p.drawRoundedRect(QRectF(4, 10, 40, 28), 5, 5);
    });
    return i;
}
