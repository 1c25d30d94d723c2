encode_unit_test(output_streamer_test LABEL output
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/streamer_test.cpp
  LIBS encode_output)
