/*
 * Checks that KVRDelegateAccess forwards SDK calls to a single host delegate. With no delegate, or
 * with a delegate that leaves an operation unset, the call returns false and nothing runs.
 * Operations the host has set are called, and their answers are passed back. resetForTesting
 * clears the shared delegate at the start and end of each test, because setDelegate keeps only the
 * first delegate it is given.
 */
#include "KVRCommon/KelvoroTVDelegate.h"

#include <gtest/gtest.h>

TEST(KVRDelegateAccess, MissingOperationsFallBackToTheirDefaults)
{
    KVRDelegateAccess::resetForTesting();
    // No delegate at all: everything skipped.
    EXPECT_FALSE(KVRDelegateAccess::showSDKAlertForType(KelvoroTVAlertType::LogUpload));
    EXPECT_FALSE(KVRDelegateAccess::alertFromSDK("t", "m", 1));
    // The callback calls FAIL(), so the test fails if readDataOfLength runs it while no delegate
    // is set.
    EXPECT_FALSE(KVRDelegateAccess::readDataOfLength(188, [](const QByteArray&) { FAIL(); }));
    KVRDelegateAccess::statusChanged(KelvoroTVStatus::Started);

    // The application's delegate: only the data operation.
    auto d = std::make_shared<KelvoroTVDelegate>();
    int reads = 0;
    d->readDataOfLengthCompletionBlock = [&](uint64_t len, KelvoroTVDelegate::DataCompletion done) {
        reads++;
        done(QByteArray(188, 0x47));
    };
    ASSERT_TRUE(KVRDelegateAccess::setDelegate(d));
    EXPECT_FALSE(KVRDelegateAccess::showSDKAlertForType(KelvoroTVAlertType::DeviceAndPlayback));
    EXPECT_FALSE(KVRDelegateAccess::alertFromSDK("t", "m", KelvoroTVAlertType::DeviceAndPlayback));
    KVRDelegateAccess::statusChanged(KelvoroTVStatus::ServicesRunning);
    KVRDelegateAccess::playbackFailed(KelvoroTVPlaybackError::ItemFailed);
    QByteArray got;
    // The delegate's block is called once, and its 188-byte answer reaches the callback even
    // though 376000 bytes were asked for. The call returns true only because the data operation is
    // set.
    EXPECT_TRUE(KVRDelegateAccess::readDataOfLength(376000, [&](const QByteArray& b) { got = b; }));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(got.size(), 188);

    // The first delegate stays.
    EXPECT_FALSE(KVRDelegateAccess::setDelegate(std::make_shared<KelvoroTVDelegate>()));
    EXPECT_EQ(KVRDelegateAccess::delegate(), d);
    KVRDelegateAccess::resetForTesting();
}

TEST(KVRDelegateAccess, AlertRoutingFollowsTheHostsAnswerPerType)
{
    KVRDelegateAccess::resetForTesting();
    auto d = std::make_shared<KelvoroTVDelegate>();
    std::vector<std::pair<QString, int>> handed;
    // The answer depends on the type alone: the checks below expect true for type 3 and false for
    // type 1.
    d->showSDKAlertForType = [](int32_t type) { return type == KelvoroTVAlertType::LogUpload; };
    d->alertFromSDKMessageErrorType = [&](const QString& title, const QString&, int32_t type) {
        handed.push_back({title, type});
    };
    ASSERT_TRUE(KVRDelegateAccess::setDelegate(d));
    EXPECT_TRUE(KVRDelegateAccess::showSDKAlertForType(3));
    EXPECT_FALSE(KVRDelegateAccess::showSDKAlertForType(1));
    // alertFromSDK returns true once the host's handler is set, whatever showSDKAlertForType
    // answered for that type, and the handler receives the type exactly as given.
    EXPECT_TRUE(KVRDelegateAccess::alertFromSDK("Device", "gone", 1));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].second, 1);
    KVRDelegateAccess::resetForTesting();
}
