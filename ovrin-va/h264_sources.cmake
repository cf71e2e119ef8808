# Sources of the libva-free H.264 bitstream code (and its error type). Listed here once
# because fuzz/ compiles them on their own, with coverage instrumentation.
set(OVRIN_VA_H264_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/error.cpp)
