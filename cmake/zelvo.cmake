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
  set(deps)
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^zv_")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  list(JOIN ARG_DIRS " " dirs_text)
  list(JOIN deps " " deps_text)
  set_property(GLOBAL APPEND PROPERTY ZV_MODULE_LINES "zv_${name} dirs ${dirs_text} deps ${deps_text}")
endfunction()

# zv_write_module_graph(FILE): writes one line per module, "zv_<name> dirs <folder>... deps <zv_module>...",
# for the layer check (tools/check_layers.cpp).
function(zv_write_module_graph file)
  get_property(lines GLOBAL PROPERTY ZV_MODULE_LINES)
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
