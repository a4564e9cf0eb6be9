# The menu-bar programs on a private X display with a tray host, driven
# through the real tray icon and menu.
skyvane_e2e_test(e2e_app_vantrel_menu test_app_vantrel_menu.py 120
                 SKYVANE_E2E_VANTREL=${PROJECT_BINARY_DIR}/bin/vantrel)
skyvane_e2e_test(e2e_app_ostrel_mirroring test_app_ostrel_mirroring.py 180
                 SKYVANE_E2E_OSTREL=${PROJECT_BINARY_DIR}/bin/ostrel)
skyvane_e2e_test(e2e_app_vantrel_shell test_app_vantrel_shell.py 120
                 SKYVANE_E2E_VANTREL=${PROJECT_BINARY_DIR}/bin/vantrel)
# Kodi's UPnP renderer (its own Xvfb with llvmpipe and a null sink, in the TV
# namespace) behind a maker's front: the program mirrors to it through the
# tray menu and Kodi shows the picture at once (its video within 1.5 s of
# opening our URL), then plays steadily; a joining reader starts clean.
skyvane_e2e_test(e2e_app_ostrel_kodi test_app_kodi.py 120
                 SKYVANE_E2E_EDITION=ostrel SKYVANE_E2E_OSTREL=${PROJECT_BINARY_DIR}/bin/ostrel)
skyvane_e2e_test(e2e_app_vantrel_kodi test_app_kodi.py 120
                 SKYVANE_E2E_EDITION=vantrel SKYVANE_E2E_VANTREL=${PROJECT_BINARY_DIR}/bin/vantrel)
# The same start, then Kodi's player opens our URL again at once (a set that
# reconnects: a new reader of the running session) and must have its video
# within 1.5 s again. Apart from the test above: Kodi's position starts
# again from 0, and the latency control may then cut capture time out.
skyvane_e2e_test(e2e_app_ostrel_kodi_reconnect test_app_kodi.py 90
                 SKYVANE_E2E_EDITION=ostrel SKYVANE_E2E_KODI=reconnect
                 SKYVANE_E2E_OSTREL=${PROJECT_BINARY_DIR}/bin/ostrel)
skyvane_e2e_test(e2e_app_vantrel_kodi_reconnect test_app_kodi.py 90
                 SKYVANE_E2E_EDITION=vantrel SKYVANE_E2E_KODI=reconnect
                 SKYVANE_E2E_VANTREL=${PROJECT_BINARY_DIR}/bin/vantrel)
