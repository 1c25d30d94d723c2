encode_unit_test(video_pcr_test LABEL video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_pcr_test.cpp
  LIBS encode_video)
