encode_unit_test(core_system_cfg_test LABEL core
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/system_cfg_test.cpp
  LIBS encode_core)
