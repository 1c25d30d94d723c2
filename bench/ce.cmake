add_executable(h264enc_bench ${CMAKE_CURRENT_SOURCE_DIR}/h264enc_bench.cpp)
target_link_libraries(h264enc_bench PRIVATE ce benchmark::benchmark)
target_include_directories(h264enc_bench PRIVATE ${PROJECT_SOURCE_DIR})
