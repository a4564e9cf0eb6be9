/*
 * Gives widget tests a spin helper that forwards to the core one and a way to get the plain text a
 * label would show. Its main runs GoogleTest inside a QApplication on the offscreen platform, with
 * a temporary home.
 */
#include "tests/support/GuiTestSupport.h"

#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QFont>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextFrame>

#include <gtest/gtest.h>

#include <cstdlib>

namespace guitestsupport {

bool spinUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    return testsupport::spinUntil(predicate, timeout);
}

QString shownText(const QString& text, Qt::TextFormat format, bool* markup)
{
    if (markup) *markup = false;
    // AutoText counts as rich only when Qt::mightBeRichText says so. Plain text comes back
    // unchanged, with markup left false.
    const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!rich) return text;
    QTextDocument document;
    document.setHtml(text);
    if (markup) {
        for (QTextBlock b = document.begin(); b != document.end(); b = b.next()) {
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat f = it.fragment().charFormat();
                if (f.isImageFormat() || f.isAnchor() || f.fontWeight() > QFont::Normal || f.fontItalic())
                    *markup = true;
            }
        }
        // Tables and similar blocks become child frames of the root frame, which the fragment scan
        // above does not flag.
        if (document.rootFrame()->childFrames().size() > 0) *markup = true;
    }
    return document.toPlainText();
}

}  // namespace guitestsupport

// Like the main of the other test binaries, but with a QApplication, so
// widgets can be made; the offscreen platform needs no display.
int main(int argc, char** argv)
{
    testsupport::prepareTemporaryHome();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    testsupport::nameReportAfterTestEntry();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
