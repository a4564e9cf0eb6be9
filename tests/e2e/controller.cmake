# The device registry and the renderer controller through kvrctl, against
# gmediarender plain and dressed as a Samsung set.
skyvane_e2e_test(e2e_controller_play test_controller_play.py 300)

# The registry's logo items (kvrctl logo-items) served by the SDK's HTTP
# server (kvrctl sdk) to curl, ffprobe and gmediarender in the TV namespace.
skyvane_e2e_test(e2e_logo_items test_logo_items.py 150)
