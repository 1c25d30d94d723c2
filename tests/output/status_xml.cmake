encode_unit_test(output_status_xml_test LABEL output
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/status_xml_test.cpp
  LIBS encode_output)
