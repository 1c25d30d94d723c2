encode_unit_test(ce_engine_test LABEL platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ce_engine_test.cpp
  LIBS ce)
