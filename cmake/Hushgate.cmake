# hushgate_module(name SOURCES ... DEPS ...): the library target hushgate_<name>, alias
# hushgate::<name>, for the folder src/<name>. Sources include each other as "<module>/<file>.h".
set(HUSHGATE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Werror)
# GCC 12 at -O3 reports false -Wrestrict overlaps inside std::string assignment (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND HUSHGATE_WARNINGS -Wno-restrict)
endif()

# Each function and object in its own section, so that HushgateService can link with
# --gc-sections: code that nothing calls then takes no pages of its resident memory.
if(NOT WIN32)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-ffunction-sections>
                      $<$<COMPILE_LANGUAGE:C,CXX>:-fdata-sections>)
endif()

function(hushgate_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" target "${name}")
  add_library(hushgate_${target} STATIC ${M_SOURCES})
  add_library(hushgate::${target} ALIAS hushgate_${target})
  target_include_directories(hushgate_${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(hushgate_${target} PRIVATE ${HUSHGATE_WARNINGS})
  target_link_libraries(hushgate_${target} PUBLIC ${M_DEPS})
endfunction()

# hushgate_test(name SOURCES ... DEPS ...): one GoogleTest executable, its cases known to CTest.
function(hushgate_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_compile_options(${name}_test PRIVATE ${HUSHGATE_WARNINGS})
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    # g++ 12 with sanitizers warns falsely of uninitialized std::function members inside
    # std::regex (which the test HTTP client uses).
    target_compile_options(${name}_test PRIVATE -Wno-maybe-uninitialized)
  endif()
  target_include_directories(${name}_test PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gtest GTest::gmock)
  if(WIN32)  # the Windows executables run under Wine in tools/windows-ci.sh
    target_link_libraries(${name}_test PRIVATE GTest::gtest_main)
  else()
    # A failed SetUpTestSuite fails the run instead of showing as skipped tests.
    target_link_libraries(${name}_test PRIVATE hushgate_testmain)
    include(GoogleTest)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
  endif()
endfunction()

# Compile-time identity of the build (version, build date): base/version.cc reports it, every
# module asks base::Version(); the window's and the end-to-end tests compare against it.
add_library(hushgate_buildid INTERFACE)
add_library(hushgate::buildid ALIAS hushgate_buildid)
target_compile_definitions(hushgate_buildid INTERFACE
  HUSHGATE_VERSION="${HUSHGATE_VERSION}"
  HUSHGATE_BUILD_DATE="${HUSHGATE_BUILD_DATE}")
# A test build (the development and test options compiled in), for the modules that offer them
# and all that link those.
add_library(hushgate_testbuild INTERFACE)
add_library(hushgate::testbuild ALIAS hushgate_testbuild)
target_compile_definitions(hushgate_testbuild INTERFACE
  $<$<BOOL:${HUSHGATE_TEST_BUILD}>:HUSHGATE_TEST_BUILD=1>)
