# The renderer task engine (kvrctl task) against gmediarender behind the maker fronts.
skyvane_e2e_test(e2e_task_playback test_task_playback.py 150)
skyvane_e2e_test(e2e_task_failures test_task_failures.py 150)
skyvane_e2e_test(e2e_task_replaced_lg test_task_replaced_lg.py 180)
