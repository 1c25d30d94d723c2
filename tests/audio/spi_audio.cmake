encode_unit_test(audio_spi_test LABEL audio
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/spi_audio_test.cpp
  LIBS encode_audio board)
