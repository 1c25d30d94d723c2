encode_unit_test(video_env_test LABEL video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_env_test.cpp
  LIBS encode_video)
