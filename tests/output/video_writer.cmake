encode_unit_test(output_video_writer_test LABEL output
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_writer_test.cpp
  LIBS encode_output)
