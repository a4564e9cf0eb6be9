# The media proxy: gmediarender plays a remote MP4 (lighttpd in the television
# namespace) through kvrctl proxy-serve in the server namespace.
skyvane_e2e_test(e2e_proxy_gmediarender test_proxy_gmediarender.py 120)
# kvrctl probe against lighttpd in the television namespace; URLs on this
# machine (loopback, own address, localhost, redirections there) are refused.
skyvane_e2e_test(e2e_kvrctl_probe test_kvrctl_probe.py 60)
# The proxy continuing a download after a pause or a stall, against a source
# whose continuation answers 416 at the end or 200: curl (the television)
# gets every byte the source sent before, in order.
skyvane_e2e_test(e2e_proxy_resume test_proxy_resume.py 180)
# Media served by this computer on a set that plays through the proxy: the
# probe (own address) or the proxy check (our own media server) fails the
# playback with a reason before the set is handed anything.
skyvane_e2e_test(e2e_play_local_target test_play_local_target.py 150)
