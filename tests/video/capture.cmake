encode_unit_test(video_capture_test LABEL video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture_test.cpp
  LIBS encode_video)
