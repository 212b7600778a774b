#pragma once
// The arguments the test page sends to test_echo, shared by the harness (which puts them in the page) and the
// tests (which compare the echo with them). Text that is easy to break when a reply is pasted into script:
// quotes, backslashes, a closing script tag, line and paragraph separators, astral characters, numbers.

namespace zelvo::tests {

inline constexpr const char* kEchoArguments
    = R"({"text": "gr\u00fc\u00dfe \u2028\u2029 </script><!-- \"quoted\" \\ back\\slash ${x} `tick`", )"
      R"("turtle": "\ud83d\udc22", "list": [1, 2.5, -0.125, 1e21, null, true, false, "x"], )"
      R"("nested": {"a": {"b": []}, "empty": {}}})";

} // namespace zelvo::tests
