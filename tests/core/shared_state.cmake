encode_unit_test(core_shared_state_test LABEL core
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shared_state_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shared_state_peer.cpp
  LIBS encode_core)
