// The host's content: --url MEDIA_URL is what the standalone cast button
// plays. Nothing in the SDK sets the observer's context to "movie player",
// and its standalone playlist starts empty, so a host application does it:
// before the button shows, the context becomes 0 and the standalone
// playlist holds the URL (at position 0, duration unknown). The picker's
// selection then hands it to the chosen set.

#include "tools/kvrviews/KvrviewsPart.h"

#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "platform/settings/Edition.h"

#include <QUrl>

#include <cstdio>

namespace {

using KvrviewsPart::Run;
using KvrviewsPart::Stage;

bool step(Stage stage, Run& run)
{
    if (!run.has("url")) return true;
    if (stage == Stage::Prepare) {
        const QUrl url(run.value("url"), QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
            std::fprintf(stderr, "kvrviews: --url wants an http or https URL\n");
            return false;
        }
        return true;
    }
    if (stage != Stage::Content) return true;
    auto& observer = KVRMoviePlayerObserver::sharedInstance();
    const QString title = Editions::isVantrel() ? QStringLiteral("SkyvaneTV") : QStringLiteral("KelvoroTV");
    observer.setStandalonePlaylist(
        KVRMoviePlayerObserver::mediaPlayListWithURLPlaybackTimeDurationTitle(run.value("url"), 0, 0, title));
    observer.setContext(KVRMoviePlayerObserver::KVRMoviePlayerContextMoviePlayer);
    return true;
}

const KvrviewsPart::Registrar registrar("url",
                                        {"--url MEDIA_URL\n"
                                         "      what the cast button plays (the host sets the observer's context\n"
                                         "      and standalone playlist)",
                                         {"url"},
                                         {},
                                         step});

}  // namespace
