// Texts made from a whole pattern, so that each text the module writes can
// be read in one piece where it is defined.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmoor {

// `pattern` with each "{}" replaced by the next of `values`, in order. The
// values are not looked into. A "{}" without a value stays as it is; values
// past the last "{}" are left out.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace velmoor
