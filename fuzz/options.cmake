# Compiler settings of the fuzzing build (UPDATE_FUZZ=ON, clang only): every
# library is instrumented for libFuzzer's coverage feedback and built with
# AddressSanitizer and UndefinedBehaviorSanitizer; any undefined behaviour aborts.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "UPDATE_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
endif()
set(UPDATE_FUZZ_SANITIZE "fuzzer-no-link,address,undefined")
add_compile_options(-fsanitize=${UPDATE_FUZZ_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
