#pragma once

#include <QString>
#include <Qt>

#include <chrono>
#include <functional>

// For test binaries that need widgets: their main (GuiTestSupport.cpp) runs a
// QApplication on the offscreen platform instead of a QCoreApplication, with
// the same temporary HOME and XDG folders as the other tests.
namespace guitestsupport {

// Processes main-loop events until the predicate holds or the time runs out.
// Returns the predicate's last value.
bool spinUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// What a label (or a tool tip, which is a label in AutoText) shows for a
// text of that format, as plain text: rich text (AutoText when
// Qt::mightBeRichText says so) is rendered by the HTML reader first.
// `markup` is set when the text was read as rich text and its rendering holds
// anything but characters (an image, a link, a table...).
QString shownText(const QString& text, Qt::TextFormat format, bool* markup = nullptr);

}  // namespace guitestsupport
