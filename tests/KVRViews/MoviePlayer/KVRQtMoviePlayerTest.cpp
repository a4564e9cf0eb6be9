#include "KVRViews/MoviePlayer/KVRMoviePlayerController.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayerControls.h"
#include "KVRViews/MoviePlayer/KVRQtMoviePlayer.h"
#include "KVRViews/MoviePlayer/KVRVideoView.h"
#include "platform/dispatch/Scheduler.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QPropertyAnimation>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;

namespace {

// Distinct colours in a grab (a coarse grid is enough to tell a picture
// from a flat fill).
size_t distinctColours(const QImage& image)
{
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y) & 0xF0F0F0);
    return colours.size();
}

// A 3 s test pattern as H.264 in MP4, made by ffmpeg.
QString makeClip(const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("pattern.mp4"));
    QProcess ffmpeg;
    testsupport::endWithTest(ffmpeg);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", path});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) return {};
    return path;
}

TEST(QtMoviePlayer, PaintsDecodedFramesIntoItsOwnWidgetUnderTheControls)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString clip = makeClip(dir);
    ASSERT_FALSE(clip.isEmpty()) << "ffmpeg could not make the clip";

    KVRQtMoviePlayer player(false);
    QWidget window;
    window.resize(480, 360);
    player.view()->setParent(&window);
    player.view()->setGeometry(window.rect());
    window.show();

    // The fade timer runs on virtual time: a slow start must not fade the
    // controls out before they are looked at.
    FakeScheduler scheduler;
    auto* controls = new KVRMoviePlayerControls;
    KVRMoviePlayerController controller(&player, controls, &scheduler);
    controller.addControlsToViewHierarchy();

    player.setURL(QUrl::fromLocalFile(clip));
    player.play();
    auto* view = player.videoView();
    // The backend reports the duration (and takes seeks) once it has read
    // the file's index, which may come after the first pictures.
    const bool painted =
        guitestsupport::spinUntil([&] { return view->framesReceived() >= 3 && player.duration() > 0; }, 30s);
    ASSERT_TRUE(painted) << "no frame from the media backend: " << player.errorString().toStdString();
    EXPECT_EQ(player.playbackState(), KVRMoviePlayer::Playing);
    EXPECT_NEAR(player.duration(), 3.0, 0.2);

    // The controls live inside the video view, so the picture alone is
    // grabbed with them hidden, and the player paused so that both grabs see
    // the same frame.
    player.pause();
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return player.playbackState() == KVRMoviePlayer::Paused; }, 10s));
    controls->hide();
    const QImage picture = window.grab().toImage();
    EXPECT_GT(distinctColours(picture), 8u);  // grab() sees the picture: the pattern has many colours

    // And the controls drawn over it are in the same grab, not hidden under a
    // native window.
    controls->show();
    ASSERT_FALSE(controller.controlsHidden());
    if (auto* a = controller.fadeAnimation()) a->setCurrentTime(a->duration());
    ASSERT_DOUBLE_EQ(controller.controlsAlpha(), 1.0);
    const QImage withControls = window.grab().toImage();
    const QRect bar = controls->controlsLayer()->geometry().translated(controls->mapTo(&window, QPoint(0, 0)));
    ASSERT_FALSE(bar.isEmpty());
    ASSERT_TRUE(window.rect().contains(bar));
    EXPECT_NE(withControls.copy(bar), picture.copy(bar));
    EXPECT_GT(distinctColours(withControls), 8u);
    EXPECT_TRUE(controls->isVisible());

    // Seeking moves the position.
    player.setCurrentPlaybackTime(2.0);
    EXPECT_TRUE(guitestsupport::spinUntil([&] { return player.currentPlaybackTime() >= 1.5; }, 10s));
    player.stop();
}

}  // namespace
