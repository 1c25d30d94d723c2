encode_unit_test(board_settings_test LABEL board
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_test.cpp
  LIBS board)
