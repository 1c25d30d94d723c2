# The whole pipeline on the simulated board: capture, H.264 on the simulated
# DSP, multiplexing and datagram records, with audio beside it. A driver
# program (not a CTest test): it runs the system's own start-up, compiled
# from core/main/main.cpp with main renamed, once per board time scale.
add_library(pipeline_bench_encode_main OBJECT ${PROJECT_SOURCE_DIR}/core/main/main.cpp)
target_compile_definitions(pipeline_bench_encode_main PRIVATE main=encode_main)
target_link_libraries(pipeline_bench_encode_main PRIVATE encode_core encode_video encode_output encode_audio)
add_executable(pipeline_bench ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_bench.cpp
                              $<TARGET_OBJECTS:pipeline_bench_encode_main>)
target_link_libraries(pipeline_bench PRIVATE encode_core encode_video encode_output encode_audio board ce)
