# Speech benchmarks; included from bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
add_library(qm_speech_bench_support STATIC ${CMAKE_CURRENT_LIST_DIR}/SpeechBenchSupport.cpp)
target_compile_features(qm_speech_bench_support PUBLIC cxx_std_20)

add_executable(vad_bench ${CMAKE_CURRENT_LIST_DIR}/vad_bench.cpp)
target_include_directories(vad_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vad_bench PRIVATE qm_speech qm_speech_bench_support benchmark::benchmark)
target_compile_features(vad_bench PRIVATE cxx_std_20)

# Utterance end to transcript through the transcriber and the Whisper recognizer.
if(TARGET qm_whisper)
  add_executable(utterance_bench ${CMAKE_CURRENT_LIST_DIR}/utterance_bench.cpp)
  target_link_libraries(utterance_bench PRIVATE qm_speech qm_whisper qm_whisper_bench_support qm_speech_bench_support)
endif()
