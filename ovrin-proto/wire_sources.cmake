# Sources of the wire message codec. Listed here once because fuzz/ compiles them on
# their own, with coverage instrumentation, without the rest of ovrin-proto.
set(OVRIN_PROTO_WIRE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/cbor_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/cbor_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/decode_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/server_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/client_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/protocol.cpp)
