#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "platform/settings/Edition.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace {

// Collects the playlists posted for the current renderer, and the log.
class ObserverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVRMoviePlayerObserver::resetForTesting();
        KVRNotifications::RegisterObserverForNotificationWithSelector(
            std::weak_ptr<const void>(token_), KVR_SET_RENDERER_PLAYLIST, [this](const KVRNotification& n) {
                const auto* list = n.objectAs<KVRMediaPlayListPtr>();
                posted << (list ? *list : nullptr);
            });
        KVRLogSetTapForTesting([this](const QString& line) { logLines << line; });
    }
    void TearDown() override
    {
        KVRLogSetTapForTesting({});
        KVRNotifications::UnregisterObserver(token_.get());
        KVRMoviePlayerObserver::resetForTesting();
        Editions::setCurrent(Edition::Ostrel);
    }
    void spin() { testsupport::spinFor(5ms); }
    bool logged(const QString& text) const
    {
        for (const auto& l : logLines)
            if (l.contains(text)) return true;
        return false;
    }

    KVRMoviePlayerObserver& observer() { return KVRMoviePlayerObserver::sharedInstance(); }

    QList<KVRMediaPlayListPtr> posted;
    QStringList logLines;

private:
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

TEST_F(ObserverTest, MirrorURLBecomesAOneItemVideoPlaylist)
{
    observer().transferPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("mirror://OurScreen"), 0, 0);
    spin();
    ASSERT_EQ(posted.size(), 1);
    const auto list = posted.first();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1);
    const auto item = list->itemAtIndex(0);
    EXPECT_EQ(item->uri(), "mirror://OurScreen");
    EXPECT_EQ(item->objectID(), "mirror://OurScreen");
    EXPECT_EQ(item->title(), "KelvoroTV");
    EXPECT_EQ(item->filename(), std::optional<QString>("dummy.mp4"));
    EXPECT_EQ(item->mediaType(), KVRMediaItem::MediaTypeVideo);
    ASSERT_TRUE(item->mainResource());
    EXPECT_EQ(item->mainResource()->duration(), 0);
    EXPECT_EQ(list->playlistType(), 0);
    EXPECT_TRUE(list->seekAtStart());
    EXPECT_EQ(list->currentMediaIndex(), 0);
    EXPECT_EQ(list->currentTrackPosition(), 0);
    EXPECT_EQ(observer().standalonePlaylist(), list);
}

TEST_F(ObserverTest, DurationIsWholeSecondsTowardZeroAndNonsenseBecomesZero)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double duration, position;
        qint64 wholeDuration;
        double storedPosition;
    };
    const Case cases[] = {{59.9, 12.5, 59, 12.5}, {-0.5, 0, 0, 0},   {nan, nan, 0, 0},
                          {inf, inf, 0, 0},       {1e30, 3, 0, 3},   {5025, 0, 5025, 0}};
    for (const auto& c : cases) {
        const auto list = KVRMoviePlayerObserver::mediaPlayListWithURLPlaybackTimeDurationTitle(
            QStringLiteral("http://10.0.0.5/a.mp4"), c.position, c.duration, "t");
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(list->itemAtIndex(0)->mainResource()->duration(), c.wholeDuration) << c.duration;
        EXPECT_EQ(list->currentTrackPosition(), c.storedPosition) << c.position;
    }
}

TEST_F(ObserverTest, VantrelTitlesItsItemsWithItsOwnName)
{
    Editions::setCurrent(Edition::Vantrel);
    observer().transferPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("mirror://OurScreen"), 0, 0);
    spin();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted.first()->itemAtIndex(0)->title(), "SkyvaneTV");
}

TEST_F(ObserverTest, StandaloneReplaysThePreviousPlaylistAndIgnoresTheNewURL)
{
    // Nothing played yet: nothing to replay, and nothing empty is posted.
    observer().setStandalone(true);
    observer().transferPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("http://10.0.0.5/new.mp4"), 0, 0);
    spin();
    EXPECT_TRUE(posted.isEmpty());

    observer().setStandalone(false);
    observer().transferPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("http://10.0.0.5/first.mp4"), 0, 0);
    spin();
    observer().setStandalone(true);
    observer().transferPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("http://10.0.0.5/second.mp4"), 0, 0);
    spin();
    ASSERT_EQ(posted.size(), 2);
    EXPECT_EQ(posted.at(1), posted.at(0));
    EXPECT_EQ(posted.at(1)->itemAtIndex(0)->uri(), "http://10.0.0.5/first.mp4");
    EXPECT_TRUE(logged("Playing standalone playlist"));
}

TEST_F(ObserverTest, NextURLAndPickerHandOffOnlyLogOutsideTheirStates)
{
    observer().transferNextPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("http://10.0.0.5/next.mp4"), 0, 0);
    observer().transferPlaybackToCurrentRenderer();
    spin();
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_TRUE(logged("Not in KVRMoviePlayerStateNowPlaying state, not playing next url!"));
    EXPECT_TRUE(logged("Context not set (KVRMoviePlayerContextNone), not playing!"));

    observer().setNewPlayerState(KVRMoviePlayerObserver::KVRMoviePlayerStateNowPlaying);
    observer().transferNextPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("http://10.0.0.5/next.mp4"), 0, 0);
    spin();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted.first()->itemAtIndex(0)->uri(), "http://10.0.0.5/next.mp4");
    EXPECT_TRUE(logged("Transfering playback from next URL"));

    observer().setContext(KVRMoviePlayerObserver::KVRMoviePlayerContextWebView);
    EXPECT_EQ(observer().oldContext(), KVRMoviePlayerObserver::KVRMoviePlayerContextNone);
    observer().setWebViewPlayerURL(QStringLiteral("http://10.0.0.5/page-video.mp4"));
    observer().transferPlaybackToCurrentRenderer();
    spin();
    ASSERT_EQ(posted.size(), 2);
    EXPECT_EQ(posted.at(1)->itemAtIndex(0)->uri(), "http://10.0.0.5/page-video.mp4");
}

TEST_F(ObserverTest, TestPlayNeedsAnHttpURL)
{
    observer().playTest();
    spin();
    EXPECT_TRUE(posted.isEmpty());
    observer().setTestURL(QStringLiteral("file:///etc/passwd"));
    observer().playTest();
    spin();
    EXPECT_TRUE(posted.isEmpty());
    observer().setTestURL(QStringLiteral("http://10.0.0.5/test.mp4"));
    observer().playTest();
    spin();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted.first()->itemAtIndex(0)->title(), "KelvoroTV test");
}

TEST_F(ObserverTest, ViewOperationsGoToTheHooksTheViewsInstalled)
{
    // Without hooks the operations do nothing.
    observer().hideNowPlayingView();
    observer().showInfoViewInView(QStringLiteral("Waiting for device..."), nullptr);
    observer().hideInfoView();

    QStringList calls;
    QObject view;
    KVRMoviePlayerObserver::ViewHooks panel;
    panel.hideNowPlayingView = [&calls] { calls << "hide panel"; };
    observer().installViewHooks(panel);
    KVRMoviePlayerObserver::ViewHooks info;
    info.showInfoViewInView = [&calls, &view](const QString& text, QObject* over) {
        calls << text + (over == &view ? " over view" : "");
    };
    info.hideInfoView = [&calls] { calls << "hide info"; };
    // A second library's hooks leave the first one's in place.
    observer().installViewHooks(info);

    observer().showInfoViewInView(QStringLiteral("Waiting for device..."), &view);
    observer().hideInfoView();
    observer().hideNowPlayingView();
    EXPECT_EQ(calls, (QStringList{"Waiting for device... over view", "hide info", "hide panel"}));
}

}  // namespace
