// Linked by cmake/zig-c++ only to learn where zig keeps the C++ runtime it
// builds for a target.
#include <string>

extern "C" int velmoor_runtime_probe(const char* text) { return static_cast<int>(std::string(text).size()); }
