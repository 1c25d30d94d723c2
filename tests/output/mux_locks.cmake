encode_unit_test(output_mux_locks_test LABEL output
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_locks_test.cpp
  LIBS encode_output)
