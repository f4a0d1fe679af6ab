# Cross-compiles with zig for macOS arm64, for macOS 11 and later, the first release
# that runs on arm64.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(VELMOOR_ZIG_TARGET aarch64-macos)
set(VELMOOR_MACOS_MIN 11.0)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
