encode_unit_test(core_cmdline_test LABEL core
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmdline_test.cpp
  LIBS encode_core)
