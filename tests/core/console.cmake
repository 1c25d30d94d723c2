encode_unit_test(core_console_test LABEL core
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/console_test.cpp
  LIBS encode_core)
# The thread test ends with the quit flag set, which is never cleared: a binary of its own.
encode_unit_test(core_console_thread_test LABEL core
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/console_thread_test.cpp
  LIBS encode_core)
