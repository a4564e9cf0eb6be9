# A reader that joins the live stream starts on a fresh picture, in both
# editions (mirrorserve on a private Xvfb showing the wall clock).
skyvane_e2e_test(e2e_live_join test_live_join.py 120 SKYVANE_E2E_EDITION=ostrel)
skyvane_e2e_test(e2e_live_join_vantrel test_live_join.py 120 SKYVANE_E2E_EDITION=vantrel)
