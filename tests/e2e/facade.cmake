# The SDK facade and start-up through kvrctl (sdk, play) in the namespace
# harness, against gmediarender dressed as a Samsung set.
skyvane_e2e_test(e2e_facade_sdk test_facade_sdk.py 180)
