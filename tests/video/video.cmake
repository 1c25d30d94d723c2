encode_unit_test(video_thread_test LABEL video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_test.cpp
  LIBS encode_video)
