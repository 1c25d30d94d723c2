encode_unit_test(core_frm_buf_test LABEL core
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frm_buf_test.cpp
  LIBS encode_core)
