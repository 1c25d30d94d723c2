encode_unit_test(audio_release_test LABEL audio
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_release_test.cpp
  LIBS encode_audio)
