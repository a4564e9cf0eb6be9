# The SDK's views that kvrviews shows and reports.
target_link_libraries(kvrviews PRIVATE KVRViewsCast KVRViewsNowPlaying KVRViewsMoviePlayer KVRViewsLoading KVRDeviceManager KVRCommonUI)
