encode_unit_test(core_hal_test LABEL core
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hal_test.cpp
  LIBS encode_core)
