encode_unit_test(ce_mp12_test LABEL platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ce_mp12_test.cpp
  LIBS ce PkgConfig::LIBAV)
