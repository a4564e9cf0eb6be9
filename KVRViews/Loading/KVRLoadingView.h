#pragma once

#include <QColor>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QPointer>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class KVRActivityIndicatorView;

// A translucent overlay that covers a parent view and shows, in a dark
// rounded 200 x 200 box, a text with a spinner or a progress bar, and
// optionally a Cancel button and a tick or a cross.
//
// The overlay is a child of its parent and covers the parent's bounds at
// every size (a box centred by default stays in the middle); the parent owns
// it until removeView, which detaches it and deletes it later.
// An overlay built without a parent is never shown (it would become a window
// of its own); whoever built it owns it.
//
// While shown the overlay takes the input itself: it lies over the parent,
// swallows mouse clicks and keeps the keyboard focus. The parent's own
// enabled state is never touched, so a parent that was disabled stays
// disabled and two overlays cannot undo each other.
//
// Main thread only.
class KVRLoadingView : public QWidget {
    Q_OBJECT
public:
    // A colour, or none for the platform's shared clear colour. Any colour
    // given, even a fully transparent one, is not the shared clear colour.
    using Color = std::optional<QColor>;
    static inline const Color kClearColor = std::nullopt;

    static inline const QString kDefaultText = QStringLiteral("Loading...");
    static inline const QString kCornerImageName = QStringLiteral("kelvoro_dudavuz_nobackground.png");
    static constexpr double kBoxSize = 200;
    static constexpr double kLabelWidth = 196;
    static constexpr double kLabelHeight = 50;
    static inline const QRectF kDefaultProgressBarFrame{25, 100, 150, 20};
    static inline const QRectF kDefaultCancelButtonFrame{50, 135, 100, 30};

    // The class-level constructors. Each returns an overlay that its parent
    // keeps (none without a parent: then the caller owns it).
    static KVRLoadingView* overlayInViewWithTextWithColor(QWidget* parent, const QString& text, Color color);
    static KVRLoadingView* loadingViewInView(QWidget* parent);
    static KVRLoadingView* loadingViewInViewWithColor(QWidget* parent, Color color);
    static KVRLoadingView* loadingViewInViewWithText(QWidget* parent, const QString& text);
    static KVRLoadingView* loadingViewInViewWithProgressBarAndText(QWidget* parent, bool progressBar,
                                                                   const QString& text);
    static KVRLoadingView* loadingViewInViewWithTextAndWithColorAndWithProgressBar(QWidget* parent,
                                                                                   const QString& text, Color color,
                                                                                   bool progressBar);
    static KVRLoadingView* loadingViewInViewWithTextCenter(QWidget* parent, const QString& text, QPointF center);
    static KVRLoadingView* loadingViewInViewWithColorCenter(QWidget* parent, Color color, QPointF center);
    static KVRLoadingView* loadingViewInViewCenter(QWidget* parent, QPointF center);
    static KVRLoadingView* loadingViewInViewWithTextAndWithColorAndWithProgressBarCenter(QWidget* parent,
                                                                                         const QString& text,
                                                                                         Color color,
                                                                                         bool progressBar,
                                                                                         QPointF center);

    // The designated initialiser. A centre of (0, 0) means the centre of the
    // parent's bounds.
    KVRLoadingView(QWidget* parent, const QString& text, Color color, bool progressBar, QPointF center);
    ~KVRLoadingView() override;

    void updateProgress(float value);  // 0...1
    // A null rectangle gives the default frame.
    void addProgressBarWithFrame(const QRectF& frame);
    // The action runs when the button is pressed down (touch-down).
    void addCancellButtonWithFrameAndSelectorToTargetObject(const QRectF& frame, std::function<void()> action);
    void addTick();
    void addXMark();

    // Detaches the overlay from its parent and deletes it later; nothing
    // happens when it has no parent (built without one, or removed before).
    void removeView();
    void removeFromSuperview() { removeView(); }
    // Makes the overlay visible again (only an overlay with a parent shows).
    void showMyself();

    QRectF rectangle() const { return rectangle_; }
    QProgressBar* progressView() const { return progressView_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QWidget* loadingViewBox() const { return loadingViewBox_; }
    QWidget* aSuperview() const { return aSuperview_; }
    QString text() const { return text_; }
    bool wasDrawn() const { return wasDrawn_; }
    QLabel* label() const { return label_; }
    KVRActivityIndicatorView* activityIndicator() const { return activityIndicator_; }
    QLabel* cornerImage() const { return cornerImage_; }
    QLabel* mark() const { return mark_; }
    int drawCount() const { return drawCount_; }

    static bool isLoadingViewActive();
    static void setIsLoadingViewActive(bool active);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addMark(const QString& glyph);
    void followParentSize();

    QRectF rectangle_;
    QPointer<QProgressBar> progressView_;
    QPointer<QPushButton> cancelButton_;
    QWidget* loadingViewBox_ = nullptr;
    QPointer<QWidget> aSuperview_;
    QString text_;
    bool wasDrawn_ = false;
    bool centredInParent_ = false;  // the box follows the parent's middle
    int drawCount_ = 0;
    QLabel* label_ = nullptr;
    KVRActivityIndicatorView* activityIndicator_ = nullptr;
    QLabel* cornerImage_ = nullptr;
    QLabel* mark_ = nullptr;
};
