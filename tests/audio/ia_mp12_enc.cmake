encode_unit_test(audio_mp12_enc_test LABEL audio
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ia_mp12_enc_test.cpp
  LIBS encode_audio PkgConfig::LIBAV)
# The codec framework's operations go through the test's wrappers (C++ symbol
# names), which log every call and fail it when a test asks.
target_link_options(audio_mp12_enc_test PRIVATE
  LINKER:--wrap=_Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error
  LINKER:--wrap=_Z12Engine_closeP10Engine_Obj
  LINKER:--wrap=_Z14AUDENC1_createP10Engine_ObjPKcPK14AUDENC1_Params
  LINKER:--wrap=_Z15AUDENC1_controlP11AUDENC1_ObjiPK21AUDENC1_DynamicParamsP14AUDENC1_Status
  LINKER:--wrap=_Z15AUDENC1_processP11AUDENC1_ObjPK12XDM1_BufDescPS1_PK14AUDENC1_InArgsP15AUDENC1_OutArgs
  LINKER:--wrap=_Z14AUDENC1_deleteP11AUDENC1_Obj)
