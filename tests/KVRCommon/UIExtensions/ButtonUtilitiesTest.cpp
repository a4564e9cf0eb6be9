/*
 * Tests KVRButtonUtilities on real QPushButtons. One image is used unchanged for every icon mode
 * and state, and titles are set with their ampersands escaped so none becomes a shortcut. Corner
 * radius, border, clipping and tag are applied through a style sheet and dynamic properties. The
 * border is verified by grabbing the rendered button.
 */
#include "KVRCommon/UIExtensions/KVRButtonUtilities.h"
#include "KVRCommon/UIExtensions/KVRViewAdditions.h"

#include <QImage>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace KVRButtonUtilities;

static_assert(KVRViewAdditions::autoresizingMaskAll() == 63);

TEST(ButtonUtilities, theImageIsTheSameInEveryState)
{
    QImage image(24, 16, QImage::Format_ARGB32);
    image.fill(QColor(200, 30, 30));
    QPushButton button;
    button.setCheckable(true);
    setImageForEveryState(&button, image);

    EXPECT_EQ(button.iconSize(), QSize(24, 16));
    const QIcon icon = button.icon();
    // Every mode and state must give back the original colour at the centre pixel, so not even
    // Disabled is greyed.
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) {
        for (QIcon::State state : {QIcon::Off, QIcon::On}) {
            const QImage shown = icon.pixmap(QSize(24, 16), 1.0, mode, state).toImage();
            ASSERT_FALSE(shown.isNull());
            // Not greyed out or otherwise changed for any state.
            EXPECT_EQ(shown.pixelColor(12, 8), QColor(200, 30, 30)) << "mode " << mode << " state " << state;
        }
    }

    // A null image clears the icon entirely.
    setImageForEveryState(&button, QImage());
    EXPECT_TRUE(button.icon().isNull());
}

TEST(ButtonUtilities, theTitleIsShownLiterally)
{
    QPushButton button;
    setTitleForEveryState(&button, "Tom & Jerry");
    EXPECT_EQ(button.text(), "Tom && Jerry");  // "&&" is shown as one "&", with no shortcut
    button.setEnabled(false);
    EXPECT_EQ(button.text(), "Tom && Jerry");
    setTitleForEveryState(&button, "Cast");
    EXPECT_EQ(button.text(), "Cast");
}

TEST(ButtonUtilities, cornerRadiusBorderAndTag)
{
    QPushButton button;
    button.resize(60, 30);
    setCornerRadiousBorderWidthBorderColorClipsToBoundsTag(&button, 8, 3, QColor(0, 0, 255), true, 7);

    EXPECT_EQ(button.property("tag").toInt(), 7);
    EXPECT_TRUE(button.property("clipsToBounds").toBool());
    EXPECT_TRUE(button.styleSheet().contains("border-radius: 8px"));

    // The border is really drawn: blue in the middle of the top edge, not in
    // the rounded-off corner.
    const QImage drawn = button.grab().toImage();
    const qreal ratio = drawn.devicePixelRatio();
    ASSERT_EQ(drawn.deviceIndependentSize(), QSizeF(60, 30));
    // Coordinates are given in device-independent pixels and multiplied by the grab's ratio, so
    // the checks hold at any screen density.
    const auto at = [&](int x, int y) { return drawn.pixelColor(int(x * ratio), int(y * ratio)); };
    EXPECT_EQ(at(30, 1), QColor(0, 0, 255));
    EXPECT_EQ(at(30, 28), QColor(0, 0, 255));
    // The corner pixel lies outside the 8 px rounding, so no border colour is drawn there.
    EXPECT_NE(at(0, 0), QColor(0, 0, 255));

    // Zero radius and width with an invalid colour reset the look, and the tag -1 is stored as
    // given.
    setCornerRadiousBorderWidthBorderColorClipsToBoundsTag(&button, 0, 0, QColor(), false, -1);
    EXPECT_EQ(button.property("tag").toInt(), -1);
    EXPECT_FALSE(button.property("clipsToBounds").toBool());
}
