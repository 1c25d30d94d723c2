encode_unit_test(ce_bob_test LABEL platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ce_bob_test.cpp
  LIBS ce)
