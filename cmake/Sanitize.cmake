# GYM_SANITIZE: build every C and C++ target of the project (core, host, stand-in,
# tests, benchmarks) with the sanitizers of a developer build. Use its own build
# folder: `cmake -B build-asan -DGYM_SANITIZE=address`.
#   address  AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer
#   thread   ThreadSanitizer
# The view (npm) is not compiled by the C++ compiler and is unaffected.
set(GYM_SANITIZE "" CACHE STRING "Sanitizers for every C++ target: empty/OFF, address (with undefined) or thread")
set_property(CACHE GYM_SANITIZE PROPERTY STRINGS "" OFF address thread)

if(NOT GYM_SANITIZE OR GYM_SANITIZE STREQUAL "OFF")
  return()
endif()

if(GYM_SANITIZE STREQUAL "address")
  set(gym_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(GYM_SANITIZE STREQUAL "thread")
  set(gym_sanitize_flags -fsanitize=thread)
  # g++ warns at every fence in Asio's handler blocks; the sanitizer still sees
  # the hand-over of handlers between threads through the scheduler's mutex.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-tsan>)
else()
  message(FATAL_ERROR "GYM_SANITIZE must be empty, OFF, address or thread (got \"${GYM_SANITIZE}\")")
endif()
message(STATUS "Sanitizers: ${GYM_SANITIZE}")
add_compile_options(${gym_sanitize_flags} -fno-omit-frame-pointer)
add_link_options(${gym_sanitize_flags})

# The run-time options (the thread sanitizer's suppressions among them) are
# compiled into every executable, so that a program gets them however it is
# started: by ctest, by hand, by scripts/backend-up or by another test.
# Options given in the environment still come on top.
set(GYM_TSAN_SUPPRESSIONS "${CMAKE_CURRENT_LIST_DIR}/sanitizers/tsan.supp")
configure_file("${CMAKE_CURRENT_LIST_DIR}/sanitizers/defaults.cpp.in"
               "${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp" @ONLY)
add_library(gym_sanitizer_defaults OBJECT "${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp")
link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:gym_sanitizer_defaults>")
