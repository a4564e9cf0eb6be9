# The device registry and the renderer controller through kvrctl, against
# gmediarender plain and dressed as a Samsung set.
skyvane_e2e_test(e2e_controller_play test_controller_play.py 300)
