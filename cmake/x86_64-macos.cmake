# Cross-compiles with zig for macOS x64, for macOS 10.13 and later: the oldest release
# that the official Node.js 14 and 16 for macOS x64 run on.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELMOOR_ZIG_TARGET x86_64-macos)
set(VELMOOR_MACOS_MIN 10.13)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
