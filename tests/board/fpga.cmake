encode_unit_test(board_fpga_test LABEL board
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fpga_test.cpp
  LIBS board)
