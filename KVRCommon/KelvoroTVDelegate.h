#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// SDK status codes (kelvorotvStatusChanged, KelvoroTV::status).
namespace KelvoroTVStatus {
constexpr int32_t NotStarted = 0;
constexpr int32_t WiFiLost = 7;
constexpr int32_t Started = 8;
constexpr int32_t ServicesRunning = 9;
}  // namespace KelvoroTVStatus

// Playback error codes (playbackFailedWithError).
namespace KelvoroTVPlaybackError {
constexpr int32_t ItemFailed = 6;
constexpr int32_t DeviceError = 7;
}  // namespace KelvoroTVPlaybackError

// SDK alert types (showSDKAlertForType, alertFromSDKMessageErrorType).
// Type 2 is not used.
namespace KelvoroTVAlertType {
constexpr int32_t WebService = 0;
constexpr int32_t DeviceAndPlayback = 1;
constexpr int32_t LogUpload = 3;
constexpr int32_t DevicePicker = 4;
}  // namespace KelvoroTVAlertType

// The object through which the SDK talks back to the host application.
// Every operation is optional: an empty member means the host does not
// implement it, and the SDK skips the call and uses the default documented
// beside each member. The SDK asks before every call (see the helpers of
// KVRDelegateAccess), so a host fills in only what it implements.
struct KelvoroTVDelegate {
    using DataCompletion = std::function<void(const QByteArray& data)>;

    // Declared operations.
    std::function<void(int32_t status)> kelvorotvStatusChanged;           // default: nothing
    std::function<void(int32_t transportStatus)> updateTransportStatus;   // default: nothing
    std::function<void(int32_t error)> playbackFailedWithError;           // default: nothing
    std::function<bool(int32_t alertType)> showSDKAlertForType;           // default: false
    std::function<void(const QString& title, const QString& message, int32_t alertType)>
        alertFromSDKMessageErrorType;                                      // default: alert dropped
    std::function<void(const std::any& video)> playOnSelectedDevice;      // default: nothing
    std::function<void(const std::any& videos)> didDetectVideosOnPage;   // never sent
    std::function<void(const std::any& url, const std::any& urlBeforeRedirection, std::function<void(std::any)>)>
        resolveURLUrlBeforeRedirectionCompletionBlock;                     // never sent

    // Informal operations.
    // Live transport-stream data: the completion is called exactly once per
    // request, from any thread, with whole 188-byte packets. Without it no
    // data is delivered and the completion is never called.
    std::function<void(uint64_t length, DataCompletion completion)> readDataOfLengthCompletionBlock;
    // The same for one reader: readerID (never 0) names one live HTTP
    // response, so the host can tell a new reader from one that keeps
    // reading; liveReaderFinished reports that the response ended. A host
    // that offers this is asked through it instead of the operation above.
    std::function<void(uint64_t length, uint64_t readerID, DataCompletion completion)>
        readDataOfLengthForReaderCompletionBlock;
    std::function<void(uint64_t readerID)> liveReaderFinished;  // default: nothing
    std::function<QObject*()> viewForNowPlaying;       // default: none
    std::function<QObject*()> viewForDevicePicker;     // default: none
    std::function<QObject*()> tabBarForDevicePicker;   // default: none
    std::function<bool()> automaticDevicePicker;       // default: false
    std::function<void()> willStartPlayURL;            // default: nothing
    std::function<void()> goToNowPlayingView;          // default: nothing
};

// The packet source a host may offer beside the delegate.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    // Up to `count` whole 188-byte packets, or nothing.
    virtual std::optional<QByteArray> nextTsPackets(uint64_t count) = 0;
};

// Where the SDK keeps its delegate: set once at SDK start, never replaced.
// Before that every delegate call is skipped.
class KVRDelegateAccess {
public:
    // false (and nothing changes) when a delegate was already set.
    static bool setDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate);
    static std::shared_ptr<const KelvoroTVDelegate> delegate();

    // Calls that apply the documented default when the host lacks the operation.
    static void statusChanged(int32_t status);
    static void updateTransportStatus(int32_t status);
    static void playbackFailed(int32_t error);
    static bool showSDKAlertForType(int32_t type);
    // Returns true when the host took the texts.
    static bool alertFromSDK(const QString& title, const QString& message, int32_t type);
    // false when the host does not supply live data (the completion never runs).
    static bool readDataOfLength(uint64_t length, KelvoroTVDelegate::DataCompletion completion);
    static bool readDataOfLength(uint64_t length, uint64_t readerID, KelvoroTVDelegate::DataCompletion completion);
    static void liveReaderFinished(uint64_t readerID);

    // Tests only: forget the delegate.
    static void resetForTesting();
};
