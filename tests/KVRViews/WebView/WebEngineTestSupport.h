#pragma once

// What the web-engine tests share: clips made by ffmpeg, scripts run in a
// page's own world, and the user's real clicks on a page's elements.

#include <QByteArray>
#include <QPoint>
#include <QString>

#include <gtest/gtest.h>

class QWebEnginePage;
class QWebEngineView;

namespace webenginetest {

// A VP8 clip of the length (seconds) made by ffmpeg for this run, once per
// length (empty when ffmpeg is missing).
QByteArray makeClip(int seconds = 2);

// The script's result in the page's own world (as text), waiting for it.
QString mainWorld(QWebEnginePage* page, const QString& script);

// The centre of the element with the id, in the view's coordinates
// ((-1, -1) when there is none).
QPoint centreOf(QWebEnginePage* page, const QString& id);

// The user clicks the element: a real mouse press and release where the
// engine takes its input (the view's focus proxy). Right after a load the
// engine may not take input yet and drops it, so the click is made again
// until the page has seen a press (counted in the page's own world, where
// the count changes nothing a test looks at).
::testing::AssertionResult userClick(QWebEngineView* view, const QString& id);

}  // namespace webenginetest
