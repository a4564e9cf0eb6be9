# UPnP control point and discovery against gmediarender and the maker fronts.
skyvane_e2e_test(e2e_upnp_discovery test_upnp_discovery.py 90)
skyvane_e2e_test(e2e_upnp_actions test_upnp_actions.py 120)
skyvane_e2e_test(e2e_upnp_removal test_upnp_removal.py 150)
skyvane_e2e_test(e2e_upnp_hostile test_upnp_hostile.py 150)
skyvane_e2e_test(e2e_upnp_network_change test_upnp_network_change.py 120)
skyvane_e2e_test(e2e_upnp_start test_upnp_start.py 200)
skyvane_e2e_test(e2e_upnp_flood test_upnp_flood.py 240)
