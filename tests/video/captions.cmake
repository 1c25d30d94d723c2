encode_unit_test(video_captions_test LABEL video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/captions_test.cpp
  LIBS encode_video)
