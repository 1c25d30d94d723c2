encode_unit_test(ce_memory_test LABEL platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ce_memory_test.cpp
  LIBS ce)
