# The media proxy: gmediarender plays a remote MP4 (lighttpd in the television
# namespace) through kvrctl proxy-serve in the server namespace.
skyvane_e2e_test(e2e_proxy_gmediarender test_proxy_gmediarender.py 120)
# kvrctl probe against lighttpd on loopback (no namespaces needed).
skyvane_e2e_test(e2e_kvrctl_probe test_kvrctl_probe.py 60)
