# A still screen stays sharp in the live stream a television reads
# (mirrorserve on a private Xvfb showing a page of text, presets 0 and 1).
skyvane_e2e_test(e2e_still_screen test_still_screen.py 180 SKYVANE_E2E_EDITION=ostrel)
