encode_unit_test(video_h264_settings_test LABEL video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/h264_settings_test.cpp
  LIBS encode_video)
