# The menu-bar programs on a private X display with a tray host, driven
# through the real tray icon and menu.
skyvane_e2e_test(e2e_app_vantrel_menu test_app_vantrel_menu.py 120
                 SKYVANE_E2E_VANTREL=${PROJECT_BINARY_DIR}/bin/vantrel)
skyvane_e2e_test(e2e_app_ostrel_mirroring test_app_ostrel_mirroring.py 180
                 SKYVANE_E2E_OSTREL=${PROJECT_BINARY_DIR}/bin/ostrel)
skyvane_e2e_test(e2e_app_vantrel_shell test_app_vantrel_shell.py 120
                 SKYVANE_E2E_VANTREL=${PROJECT_BINARY_DIR}/bin/vantrel)
