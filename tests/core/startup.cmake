encode_unit_test(core_startup_test LABEL core
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/startup_test.cpp
  LIBS encode_core)
