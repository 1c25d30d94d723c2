encode_unit_test(output_mux_mpegts_test LABEL output
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_mpegts_test.cpp
  LIBS encode_output avformat51)
encode_unit_test(output_mux_aviobuf_test LABEL output
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_aviobuf_test.cpp
  LIBS encode_output avformat51)
encode_unit_test(output_mux_udp_test LABEL output
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_udp_test.cpp
  LIBS encode_output avformat51 board
  RESOURCE_LOCK encode)
encode_unit_test(output_mux_avformat_test LABEL output
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_avformat_test.cpp
  LIBS encode_output avformat51)
