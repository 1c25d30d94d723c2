encode_unit_test(board_capture_test LABEL board
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture_test.cpp
  LIBS dmai)
