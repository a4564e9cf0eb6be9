# The SOAP answer values of the control point (what the media controller
# reads out of GetPositionInfo, GetTransportInfo, GetMediaInfo, GetVolume,
# GetMute and GetProtocolInfo answers); the envelope is parsed here with
# QXmlStreamReader the way GUPnP hands the out arguments over.
skyvane_fuzzer(fuzz_upnp_values
  SOURCES upnp_values_fuzzer.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/renderer/upnp/KVRUPnPValues.cpp
          ${PROJECT_SOURCE_DIR}/KVRModel/MediaItems/ProtocolInfo.cpp
  LIBS KVRModel Qt6::Core Qt6::Network)
