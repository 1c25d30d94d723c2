encode_unit_test(board_video_test LABEL board
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_test.cpp
  LIBS board)
