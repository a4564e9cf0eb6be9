#pragma once

#include <QImage>
#include <QWidget>

// The cast button's icon: the play-to-TV image drawn at an alpha of its own,
// filling the view. It takes no input (the button under it does).
class KVRButtonIconView : public QWidget {
    Q_OBJECT
public:
    KVRButtonIconView(const QImage& image, QWidget* parent);
    double alpha() const { return alpha_; }
    void setAlpha(double alpha);
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    double alpha_ = 1.0;
};
