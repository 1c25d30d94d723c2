# A lock shared across real-time priorities, measured on one core: how long the
# top-priority poller (the FPGA audio reader's pattern) can be held up.
add_executable(rt_lock_bench ${CMAKE_CURRENT_SOURCE_DIR}/rt_lock_bench.cpp)
target_link_libraries(rt_lock_bench PRIVATE board)
