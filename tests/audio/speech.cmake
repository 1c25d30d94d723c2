encode_unit_test(audio_speech_test LABEL audio
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speech_test.cpp
  LIBS encode_audio)
