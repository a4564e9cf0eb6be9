# The HLS relay (`kvrctl hls`) against ffmpeg-made HLS served by lighttpd,
# judged by curl and ffmpeg and played by gmediarender.
skyvane_e2e_test(e2e_hls_relay test_hls_relay.py 180)
