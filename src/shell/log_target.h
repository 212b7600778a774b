#pragma once

#include <string_view>

namespace zelvo::shell {

// The target of the shell's records, its backends' included (the single-instance plug-in has its own).
inline constexpr std::string_view kLogTarget = "zelvo_lib::shell";

} // namespace zelvo::shell
