encode_unit_test(board_clock_test LABEL board
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clock_test.cpp
  LIBS board)
