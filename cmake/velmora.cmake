# velmora_add_gtest(NAME SOURCES... LIBS... [LABELS ...] [DEPENDS targets...])
# One GoogleTest executable, registered test by test with CTest. Every test
# sees /usr/bin/python3 as its oracle through VELMORA_PYTHON. DEPENDS names
# programs the tests start, built before them.
function(velmora_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    set(name unit_tests)
    velmora_cross_unit_tests()
    target_sources(${name} PRIVATE ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
    velmora_gtest_program(${name})
    gtest_discover_tests(${name}
      PROPERTIES LABELS "${ARG_LABELS}"
      ENVIRONMENT "PYTHONPATH=${VELMORA_PYTHON_DIR};PYTHONDONTWRITEBYTECODE=1"
      DISCOVERY_TIMEOUT 60)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
endfunction()

# What every test program has: GoogleTest, its folder, and where the sources,
# the build tree and the oracle interpreter are.
function(velmora_gtest_program target)
  velmora_console_program(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    VELMORA_PYTHON="${VELMORA_PYTHON}"
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# A cross build (Windows under wine) gathers every unit test into one program,
# tests/unit_tests, run as one CTest test: mingw's linker takes about 3 s for
# each test program, and each start under the emulator costs more than most
# programs' tests.
function(velmora_cross_unit_tests)
  if(NOT TARGET unit_tests)
    add_executable(unit_tests)
    velmora_gtest_program(unit_tests)
    add_test(NAME unit_tests COMMAND unit_tests --gtest_brief=1)
    set_tests_properties(unit_tests PROPERTIES LABELS unit)
  endif()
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
# VELMORA_PYTEST_WORKERS processes (0: in pytest's own). COST, its usual run
# time in one process, lets a first run (no timings recorded yet, as on a fresh
# clone) start the longest files first.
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

# velmora_console_program(TARGET): what every console program built for
# Windows carries, the application manifest of cmake/windows/ (long paths).
# Elsewhere it adds nothing.
function(velmora_console_program target)
  if(WIN32)
    set(VELMORA_CONSOLE_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows/console_program.manifest)
    set(rc ${PROJECT_BINARY_DIR}/cmake/console_program.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/console_program.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${VELMORA_CONSOLE_MANIFEST})
  endif()
endfunction()
