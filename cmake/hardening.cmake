# Hardening of every target this project builds (programs, test programs, benchmarks, the web-process
# extension); imported libraries keep their own flags. Include it before the first target is declared.
#
# - Stack canaries on functions with local arrays or address-taken locals.
# - Fortified libc calls (buffer sizes checked at compile time and run time). _FORTIFY_SOURCE needs an
#   optimising build, so it is defined only for the optimised configurations; Debug, and so the sanitizer
#   preset (whose checks cover the same ground and clash with the fortified wrappers), goes without it. It is
#   undefined first so a compiler that predefines it does not warn of a redefinition under -Werror.
# - A format string that is not a literal and has no arguments is an error, whatever ZELVO_WERROR says.
# - Position-independent executables (the link gets -pie through CheckPIESupported), so ASLR moves the
#   program image too.
# - Full RELRO: relocations are done at load (BIND_NOW) and the GOT is then made read-only (GNU_RELRO).
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(
  -fstack-protector-strong
  -Wformat -Werror=format-security
  "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>"
  "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>")
add_link_options(-Wl,-z,relro,-z,now)
