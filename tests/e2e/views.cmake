# The SDK's views in kvrviews on a private X display, clicked with xdotool,
# against gmediarender dressed as a Samsung set playing an MP4 served in the
# server namespace.
skyvane_e2e_test(e2e_views_sdk test_views_sdk.py 300
                 SKYVANE_E2E_KVRVIEWS=${PROJECT_BINARY_DIR}/bin/kvrviews)

# A web page in kvrviews --page: its video found and cast, a link reported
# through the generated page, forged reports refused, the console limited.
skyvane_e2e_test(e2e_views_webpage test_views_webpage.py 300
                 SKYVANE_E2E_KVRVIEWS=${PROJECT_BINARY_DIR}/bin/kvrviews)

# A hostile page in kvrviews --page: its same-origin frame's video cast, a
# file:// video of the user's Documents never reported nor served, and the
# page's own console post and navigations (kvr-media:, another .mp4)
# reaching neither kvrviews nor the set.
skyvane_e2e_test(e2e_views_webpage_hostile test_views_webpage_hostile.py 300
                 SKYVANE_E2E_KVRVIEWS=${PROJECT_BINARY_DIR}/bin/kvrviews)

# kvrviews --url: its own movie player with the SDK's controls, the cast
# button's hand-off and the now-playing panel driving a real set (pause,
# play, seek by dragging, volume, stop) over an MP4 that lighttpd serves.
skyvane_e2e_test(e2e_views_now_playing test_views_now_playing.py 300
                 SKYVANE_E2E_KVRVIEWS=${PROJECT_BINARY_DIR}/bin/kvrviews)
