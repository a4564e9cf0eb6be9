# The SDK's views that kvrviews shows and reports.
target_link_libraries(kvrviews PRIVATE KVRViewsCast KVRViewsLoading KVRDeviceManager KVRCommonUI)
