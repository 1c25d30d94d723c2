encode_unit_test(board_probe_test LABEL board
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe_test.cpp
  LIBS board)
