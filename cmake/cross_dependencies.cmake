# Dependencies of a cross build, taken from the build machine's Debian packages
# without letting the host's own /usr/include onto the target's include path.

# nlohmann-json is header-only: only its folder is exposed, through a link in
# the build tree.
set(VELMORA_JSON_HEADERS /usr/include/nlohmann CACHE PATH "nlohmann-json's header folder")
if(NOT EXISTS ${VELMORA_JSON_HEADERS}/json.hpp)
  message(FATAL_ERROR "nlohmann-json headers not found in ${VELMORA_JSON_HEADERS}")
endif()
set(_velmora_json_root ${PROJECT_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${_velmora_json_root})
file(CREATE_LINK ${VELMORA_JSON_HEADERS} ${_velmora_json_root}/nlohmann SYMBOLIC)
add_library(velmora_nlohmann_json INTERFACE)
target_include_directories(velmora_nlohmann_json SYSTEM INTERFACE ${_velmora_json_root})
add_library(nlohmann_json::nlohmann_json ALIAS velmora_nlohmann_json)

# GoogleTest from Debian's sources, built by the same toolchain (no download).
set(VELMORA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
if(NOT EXISTS ${VELMORA_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${VELMORA_GOOGLETEST_SOURCE}")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${VELMORA_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/third_party/googletest
  EXCLUDE_FROM_ALL SYSTEM)
