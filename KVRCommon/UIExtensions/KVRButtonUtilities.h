#pragma once

#include <QColor>
#include <QString>

class QAbstractButton;
class QImage;

// Helpers over Qt buttons. A Qt button has no separate image or title per
// state (normal, disabled, selected, highlighted, highlighted and selected):
// one icon and one text serve every state, so "for every state" means setting
// them once in a way that no state changes them.
namespace KVRButtonUtilities {

// Shows the image in every state: the same picture is used for every icon
// mode (normal, disabled, active, selected) and for the checked and unchecked
// states, so a disabled button is not greyed out, and the icon is shown at the
// image's own size. A null image removes the icon.
void setImageForEveryState(QAbstractButton* button, const QImage& image);

// Shows the title in every state. The title is shown literally: an "&" is
// not taken as a keyboard-shortcut marker (it is stored as "&&").
void setTitleForEveryState(QAbstractButton* button, const QString& title);

// Rounds the corners and draws a solid border of the given width and colour
// through the button's style sheet (which it replaces), and stores the tag in
// the dynamic property "tag" and the clipping choice in "clipsToBounds". A
// widget's children are always clipped to its rectangle in Qt, and its
// background is always drawn inside the rounded border, whatever the choice.
void setCornerRadiousBorderWidthBorderColorClipsToBoundsTag(QAbstractButton* button,
                                                             qreal cornerRadius,
                                                             qreal borderWidth,
                                                             const QColor& borderColor,
                                                             bool clipsToBounds,
                                                             int tag);

}  // namespace KVRButtonUtilities
