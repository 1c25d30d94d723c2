encode_unit_test(board_seam_test LABEL board
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/seam_test.cpp
  LIBS board)
