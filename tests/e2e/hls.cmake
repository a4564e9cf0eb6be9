# The HLS relay (`kvrctl hls`) against ffmpeg-made HLS served by lighttpd,
# judged by curl and ffmpeg and played by gmediarender.
skyvane_e2e_test(e2e_hls_relay test_hls_relay.py 180)
# The HLS relay against hostile and broken sources: targets on this machine
# (segments, variant, redirection, playlist) are never reached; a segment
# server that goes silent mid-segment is given up after the no-data time-out;
# segment and playlist servers that trickle a byte just inside their no-data
# time-outs are given up at the whole-load deadlines.
skyvane_e2e_test(e2e_hls_hostile test_hls_hostile.py 240)
