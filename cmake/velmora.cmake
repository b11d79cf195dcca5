# velmora_add_gtest(NAME SOURCES... LIBS... [LABELS ...])
# One GoogleTest executable, registered test by test with CTest. Every test
# sees /usr/bin/python3 as its oracle through VELMORA_PYTHON.
function(velmora_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VELMORA_PYTHON="${VELMORA_PYTHON}"
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # Under an emulator (wine) each start costs about a second: one CTest test
    # per executable, and no listing run at build time.
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    return()
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}"
    ENVIRONMENT "PYTHONPATH=${VELMORA_PYTHON_DIR};PYTHONDONTWRITEBYTECODE=1"
    DISCOVERY_TIMEOUT 60)
endfunction()

# PYTHONPATH's separator; ";" on Windows, escaped from CMake's own lists.
if(WIN32)
  set(VELMORA_PATH_SEPARATOR "\\;")
else()
  set(VELMORA_PATH_SEPARATOR ":")
endif()

# velmora_add_pytest(NAME FILE [COST seconds]): a pytest file run by
# /usr/bin/python3 with the built package tree (build/python) and the test-only
# modules (build/tests/python) first on the path, its cases spread over
# VELMORA_PYTEST_WORKERS processes. COST, its usual run time, lets a first run
# (no timings recorded yet, as on a fresh clone) start the longest files first.
function(velmora_add_pytest name file)
  cmake_parse_arguments(ARG "" "COST" "" ${ARGN})
  add_test(NAME ${name}
    COMMAND ${VELMORA_PYTHON} -m pytest -q -p no:cacheprovider -n ${VELMORA_PYTEST_WORKERS}
      ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  if(ARG_COST)
    set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS python ENVIRONMENT
    "PYTHONPATH=${VELMORA_PYTHON_DIR}${VELMORA_PATH_SEPARATOR}${PROJECT_BINARY_DIR}/tests/python;PYTHONDONTWRITEBYTECODE=1;VELMORA_PYTHON=${VELMORA_PYTHON};VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMORA_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
