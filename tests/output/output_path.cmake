encode_unit_test(output_path_test LABEL output
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/output_path_test.cpp
  LIBS encode_output encode_video PkgConfig::LIBAV)
