encode_unit_test(platform_dmai_sync_test LABEL platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dmai_sync_test.cpp
  LIBS dmai)
encode_unit_test(platform_dmai_buffer_test LABEL platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dmai_buffer_test.cpp
  LIBS dmai)
encode_unit_test(platform_dmai_misc_test LABEL platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dmai_misc_test.cpp
  LIBS dmai)
encode_unit_test(platform_dmai_senc1_test LABEL platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dmai_senc1_test.cpp
  LIBS dmai)
