# zv_module(NAME DIRS... [SOURCES...] [DEPS ...]): one static library per module under src/, named zv_<name>,
# owning the folders DIRS (relative to src/); without sources it is an interface library (headers only). Each module
# is recorded with its folders and its zv_ dependencies for zv_write_module_graph.
function(zv_module name)
  cmake_parse_arguments(ARG "" "" "DIRS;SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(zv_${name} STATIC ${ARG_SOURCES})
    target_include_directories(zv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zv_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(zv_${name} INTERFACE)
    target_include_directories(zv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zv_${name} INTERFACE ${ARG_DEPS})
  endif()
  zv_record_node(zv_${name} dirs "${ARG_DIRS}" "${ARG_DEPS}")
endfunction()

# zv_record_node(NAME KIND ENTRIES DEPS): the graph line "NAME KIND <entry>... deps <zv_module>..." (KIND: dirs or
# files), keeping only the zv_ dependencies.
function(zv_record_node name kind entries all_deps)
  set(deps)
  foreach(dep IN LISTS all_deps)
    if(dep MATCHES "^zv_")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  list(JOIN entries " " entries_text)
  list(JOIN deps " " deps_text)
  set_property(GLOBAL APPEND PROPERTY ZV_MODULE_LINES "${name} ${kind} ${entries_text} deps ${deps_text}")
endfunction()

# zv_program(NAME SOURCES... DEPS ...): an executable over sources of src/ that lie outside every module's folders
# (an entry point), linking DEPS. The layer check takes it as a node of its own, which may include what it links.
function(zv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set(files)
  foreach(source IN LISTS ARG_SOURCES)
    file(RELATIVE_PATH file ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    list(APPEND files ${file})
  endforeach()
  zv_record_node(${name} files "${files}" "${ARG_DEPS}")
endfunction()

# zv_unchecked_sources(FILE...): sources of src/ (relative to it) that no module or program owns and the layer check
# leaves alone. Every other source outside a module or program fails the check, so each entry says why it is here.
function(zv_unchecked_sources)
  set_property(GLOBAL APPEND PROPERTY ZV_UNCHECKED_SOURCES ${ARGN})
endfunction()

# zv_write_module_graph(FILE): writes one line per module, "zv_<name> dirs <folder>... deps <zv_module>...", one
# per program, "<name> files <file>... deps <zv_module>...", and "unchecked <file>...", for the layer check
# (tools/check_layers.cpp).
function(zv_write_module_graph file)
  get_property(lines GLOBAL PROPERTY ZV_MODULE_LINES)
  get_property(unchecked GLOBAL PROPERTY ZV_UNCHECKED_SOURCES)
  if(unchecked)
    list(JOIN unchecked " " unchecked_text)
    list(APPEND lines "unchecked ${unchecked_text}")
  endif()
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}\n" @ONLY)
endfunction()

# zv_test(NAME SOURCES... DEPS ... [LABELS ...]): one GoogleTest program per module under tests/.
function(zv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(zv_${name}_tests ${ARG_SOURCES})
  target_include_directories(zv_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zv_${name}_tests PRIVATE ${ARG_DEPS} zv_test_support GTest::gtest GTest::gmock zv_test_main)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  if("gui" IN_LIST labels)
    # Each case on an X display of its own (tests/app_gui/with_display.mjs), so that cases run side by side without
    # sharing a keyboard, a focus or a screen. gtest_discover_tests starts the cases through the target's
    # CROSSCOMPILING_EMULATOR (with cmake_minimum_required below 3.30, also when not cross-compiling).
    set_target_properties(zv_${name}_tests PROPERTIES
      CROSSCOMPILING_EMULATOR "${ZELVO_NODE_EXECUTABLE};${PROJECT_SOURCE_DIR}/tests/app_gui/with_display.mjs")
  endif()
  gtest_discover_tests(zv_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# zv_export_own_functions(TARGET): the program exports the product's own functions (cmake/own_functions.dynamic-list)
# and no other symbol, so that crash reports name its frames. Nothing loads a program's symbols otherwise: the
# libraries it opens at run time (libcurl, libssl) are looked up, not looked into.
function(zv_export_own_functions target)
  set(list ${PROJECT_SOURCE_DIR}/cmake/own_functions.dynamic-list)
  target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${list}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list})
endfunction()

# zv_cold_code(TARGETS target...): code off every measured hot path gets ZELVO_COLD_CODE_OPTIONS
# after the build type's flags, so that its -O wins over theirs. The release preset sets them to -Os: that code is
# then about 40% smaller, while the hot code (run time, dispatch and tool road, tool-server client, registry view,
# search, schedules, logging) keeps -O2. Empty (every other preset): no change.
# The linker keeps the first copy it meets of each inline function and template instance (JSON, formatting, Asio,
# our own templates) and drops the rest, so a cold file can lend its -Os copy to hot code. Files the link reads
# first (the program's start, app/run.cpp and app/setup.cpp, which instantiate nearly every shared template) must
# therefore stay at -O2; the cold modules lend mostly instances of their own types.
set(ZELVO_COLD_CODE_OPTIONS "" CACHE STRING "Compile options of the code off the hot paths (the release preset: -Os)")
function(zv_cold_code)
  cmake_parse_arguments(ARG "" "" "TARGETS" ${ARGN})
  if(NOT ZELVO_COLD_CODE_OPTIONS)
    return()
  endif()
  foreach(target IN LISTS ARG_TARGETS)
    target_compile_options(${target} PRIVATE ${ZELVO_COLD_CODE_OPTIONS})
  endforeach()
endfunction()

# zv_startup_order(TARGET): with ZELVO_STARTUP_FUNCTIONS (the release preset: cmake/startup_functions.txt, written
# by scripts/startup-functions.sh) and lld, the link places the functions a start runs first in the program's code,
# together: start-up then makes about 1 MB of the program's code resident instead of most of its 5 MB, since each
# page it touches brings its neighbours in. Names the code no longer has are skipped without a word. Empty (every
# other preset): no change.
set(ZELVO_STARTUP_FUNCTIONS "" CACHE FILEPATH "List of the functions a start runs, placed first by the link (lld)")
function(zv_startup_order target)
  if(NOT ZELVO_STARTUP_FUNCTIONS OR NOT ZELVO_LINKER STREQUAL "lld" OR NOT ZELVO_LINKER_WORKS_lld)
    return()
  endif()
  target_link_options(${target} PRIVATE "LINKER:--symbol-ordering-file=${ZELVO_STARTUP_FUNCTIONS}"
    "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZELVO_STARTUP_FUNCTIONS})
endfunction()

# zv_write_target_sources(FILE): writes one line per C++ source that a target compiles into its unity files,
# "<target> <source>", the source relative to the project's folder (absolute when it lies outside, a generated
# one), for the unity name check (tools/check_unity_names.cpp). Every target of the project's folders is listed:
# modules, programs, test programs and their support libraries, benchmarks and tools; a source kept out of the unity
# files (SKIP_UNITY_BUILD_INCLUSION) is not. Called at the end of the top-level CMakeLists.txt, once every target
# exists.
function(zv_write_target_sources file)
  set(lines)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      get_target_property(binary_dir ${target} BINARY_DIR)
      foreach(source IN LISTS sources)
        if(source MATCHES "\\$<")
          message(FATAL_ERROR "${target}: the unity name check cannot follow the source ${source}")
        endif()
        if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
          continue()
        endif()
        set(path ${source})
        if(NOT IS_ABSOLUTE "${path}")
          if(EXISTS ${source_dir}/${source})
            set(path ${source_dir}/${source})
          else()
            set(path ${binary_dir}/${source})
          endif()
        endif()
        get_source_file_property(kept_out ${path} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
        if(kept_out)
          continue()
        endif()
        cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE inside)
        if(inside)
          file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
        endif()
        list(APPEND lines "${target} ${path}")
      endforeach()
    endforeach()
  endwhile()
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}\n" @ONLY)
endfunction()
