#pragma once
// UTF-8 helpers for caption text: lengths in code points, Unicode white space.

#include <cstddef>
#include <string_view>

namespace norvale {

// Code points in valid UTF-8 (continuation bytes are not counted).
std::size_t count_code_points(std::string_view text);

// Without leading and trailing white space (ASCII and Unicode spaces such as
// U+00A0 and U+3000).
std::string_view trim_space(std::string_view text);
std::string_view trim_space_right(std::string_view text);

}  // namespace norvale
