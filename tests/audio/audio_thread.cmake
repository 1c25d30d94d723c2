encode_unit_test(audio_thread_test LABEL audio
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_thread_test.cpp
  LIBS encode_audio board)
# The multiplexer's audio entry is the test's, and engine opens and buffer
# creations fail when a test asks (C++ symbol names).
target_link_options(audio_thread_test PRIVATE
  LINKER:--wrap=_Z15mux_write_audiohPKhim
  LINKER:--wrap=_Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error
  LINKER:--wrap=_Z13Buffer_createiPK12Buffer_Attrs)
