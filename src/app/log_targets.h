#pragma once
// The log targets of the composition root. Its own records use kLogTarget; the account change keeps the target of
// the owner whose work it carries out, so the log reads the same wherever the code lives.

#include <string_view>

namespace zelvo::app {

inline constexpr std::string_view kLogTarget = "zelvo_lib::app";
inline constexpr std::string_view kAccountLogTarget = "zelvo_lib::account";
inline constexpr std::string_view kUpdaterLogTarget = "zelvo_lib::updater";
inline constexpr std::string_view kToolCommandsLogTarget = "zelvo_lib::tools::commands";

} // namespace zelvo::app
