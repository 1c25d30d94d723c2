encode_unit_test(board_kudp_test LABEL board
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kudp_test.cpp
  LIBS board)
