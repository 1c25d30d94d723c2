encode_unit_test(video_bob_test LABEL video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bob_test.cpp
  LIBS encode_video)
# Fault injection: these codec framework operations go through the test's
# wrappers (C++ symbol names), which pass every call on unless a test arms them.
target_link_options(video_bob_test PRIVATE
  LINKER:--wrap=_Z18Memory_contigAllocji
  LINKER:--wrap=_Z17Memory_contigFreePvj
  LINKER:--wrap=_Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error
  LINKER:--wrap=_Z12Engine_closeP10Engine_Obj
  LINKER:--wrap=_Z11VISA_createP10Engine_ObjPKcPKviS2_
  LINKER:--wrap=_Z13VISA_allocMsgP8VISA_Obj)
