# Sources of the libva-free H.264 bitstream code and its error type. Listed here once
# because fuzz/ compiles them on their own, with coverage instrumentation.
set(OVRIN_VA_H264_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/h264/annexb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/h264/header_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/h264/parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/h264/writer.cpp)
