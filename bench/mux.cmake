# The system's transport-stream multiplexer against FFmpeg's own MPEG-TS muxer.
# The installed libavformat is linked into this benchmark only, never into the product.
pkg_check_modules(MUX_BENCH_LAVF REQUIRED IMPORTED_TARGET libavformat)
add_executable(mux_bench ${CMAKE_CURRENT_SOURCE_DIR}/mux_bench.cpp
                         ${CMAKE_CURRENT_SOURCE_DIR}/mux_bench_ffmpeg.cpp)
target_include_directories(mux_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(mux_bench PRIVATE encode_output avformat51 PkgConfig::MUX_BENCH_LAVF benchmark::benchmark)
