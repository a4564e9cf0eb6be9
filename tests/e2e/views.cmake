# The SDK's views in kvrviews on a private X display, clicked with xdotool,
# against gmediarender dressed as a Samsung set playing an MP4 served in the
# server namespace.
skyvane_e2e_test(e2e_views_sdk test_views_sdk.py 300
                 SKYVANE_E2E_KVRVIEWS=${PROJECT_BINARY_DIR}/bin/kvrviews)
