encode_unit_test(video_venc1_test LABEL video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/venc1_test.cpp
  LIBS encode_video PkgConfig::LIBAV)
