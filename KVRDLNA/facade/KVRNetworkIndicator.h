#pragma once

// Counts network activity for the activity indicator (KVRCore's counter).
// Show and Hide need not be paired: the counter stops at zero.
class KVRNetworkIndicator {
public:
    static void Show();
    static void Hide();

    KVRNetworkIndicator() = delete;
};
