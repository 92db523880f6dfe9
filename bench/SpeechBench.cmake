# Speech gate benchmark; included from bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
add_executable(vad_bench ${CMAKE_CURRENT_LIST_DIR}/vad_bench.cpp)
target_include_directories(vad_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vad_bench PRIVATE qm_speech benchmark::benchmark)
target_compile_features(vad_bench PRIVATE cxx_std_20)
