# cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<constant> -DNAMESPACE=<namespace> -P embed_text.cmake
# Writes a header that holds the input file's text as `inline constexpr std::string_view NAME` (a raw string).
file(READ "${INPUT}" text)
set(delimiter "zv_embed")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )${delimiter}\"")
endif()
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "#pragma once\n// Generated at build time from ${source_name}; edit that file instead.\n\n#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\n\ninline constexpr std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
