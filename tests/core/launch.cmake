encode_unit_test(core_launch_test LABEL core
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/launch_test.cpp
  LIBS encode_core)
