# The media proxy: gmediarender plays a remote MP4 (lighttpd in the television
# namespace) through kvrctl proxy-serve in the server namespace.
skyvane_e2e_test(e2e_proxy_gmediarender test_proxy_gmediarender.py 120)
