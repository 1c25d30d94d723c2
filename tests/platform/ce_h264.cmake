encode_unit_test(ce_h264_test LABEL platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ce_h264_test.cpp
  LIBS ce PkgConfig::LIBAV)
