# kvrviews --page: the web-view library (the only part that links the web
# engine).
target_link_libraries(kvrviews PRIVATE KVRViewsWebView)
