# Page scripts. dist/scripts/*.js are bundled from webview/ by webview/build.mjs and committed, so configuring
# and building the program needs no JavaScript tooling. After changing a source under webview/, rebuild them
# with `cmake --build --preset <preset> --target webview_scripts` (or `node webview/build.mjs`); the page tests
# fail while they are stale. The target exists only where Node.js is installed, and bundling needs the esbuild of
# `npm ci` in tests/.
find_program(ZELVO_NODE_EXECUTABLE node)
if(ZELVO_NODE_EXECUTABLE)
  file(GLOB_RECURSE zelvo_webview_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/webview/*.js)
  add_custom_target(webview_scripts
    COMMAND ${ZELVO_NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/webview/build.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    SOURCES ${PROJECT_SOURCE_DIR}/webview/build.mjs ${zelvo_webview_sources}
    COMMENT "Bundling webview/ into dist/scripts"
    VERBATIM)
endif()
