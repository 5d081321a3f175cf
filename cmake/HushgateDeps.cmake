# Third-party libraries as interface targets hg::<name>, the same names on both targets.
# Linux takes Debian's packages; the Windows build takes the header-only libraries and the
# cross-compiled C libraries from HUSHGATE_WIN_DEPS (prepared by cmake/win-deps.sh).
# cpp-httplib is its single header on both (cmake/httplib-header.sh on Linux), without TLS;
# the test-only hg::httplib_tls is the same header with OpenSSL, for HTTPS test servers.

function(_hg_interface name)
  add_library(hg_${name} INTERFACE)
  add_library(hg::${name} ALIAS hg_${name})
endfunction()

# The cache path VAR: the environment variable of the same name when set, else
# ~/.cache/hushgate/SUBDIR (where the preparing scripts put it).
function(_hg_cache_dir var subdir doc)
  if(DEFINED ENV{${var}})
    set(_dir "$ENV{${var}}")
  else()
    set(_dir "$ENV{HOME}/.cache/hushgate/${subdir}")
  endif()
  set(${var} "${_dir}" CACHE PATH "${doc}")
endfunction()

foreach(lib asio httplib fmt json sodium argon2 curl)
  _hg_interface(${lib})
endforeach()

if(WIN32)
  _hg_cache_dir(HUSHGATE_WIN_DEPS win-deps
                "Headers and static libraries for the Windows build (cmake/win-deps.sh)")
  if(NOT EXISTS "${HUSHGATE_WIN_DEPS}/include/nlohmann/json.hpp")
    message(FATAL_ERROR "Windows dependencies missing: run cmake/win-deps.sh first")
  endif()
  set(_inc "${HUSHGATE_WIN_DEPS}/include")
  # Boost's headers through a folder that holds only a link to them (cmake/win-deps.sh): the
  # cross compiler must not see the rest of /usr/include.
  if(NOT EXISTS "${HUSHGATE_WIN_DEPS}/boost-include/boost/asio.hpp")
    message(FATAL_ERROR "Boost headers missing in ${HUSHGATE_WIN_DEPS}/boost-include: run cmake/win-deps.sh")
  endif()
  target_include_directories(hg_asio SYSTEM INTERFACE "${HUSHGATE_WIN_DEPS}/boost-include")
  target_compile_definitions(hg_asio INTERFACE BOOST_ASIO_NO_DEPRECATED _WIN32_WINNT=0x0A00)
  target_link_libraries(hg_asio INTERFACE ws2_32 mswsock)
  target_include_directories(hg_httplib SYSTEM INTERFACE "${_inc}")
  target_compile_definitions(hg_httplib INTERFACE _WIN32_WINNT=0x0A00)
  target_link_libraries(hg_httplib INTERFACE ws2_32 crypt32)
  target_include_directories(hg_fmt SYSTEM INTERFACE "${_inc}")
  target_compile_definitions(hg_fmt INTERFACE FMT_HEADER_ONLY)
  target_include_directories(hg_json SYSTEM INTERFACE "${_inc}")
  if(EXISTS "${HUSHGATE_WIN_DEPS}/lib/libsodium.a")
    target_include_directories(hg_sodium SYSTEM INTERFACE "${_inc}")
    target_compile_definitions(hg_sodium INTERFACE SODIUM_STATIC)
    target_link_libraries(hg_sodium INTERFACE "${HUSHGATE_WIN_DEPS}/lib/libsodium.a" advapi32)
  endif()
  if(EXISTS "${HUSHGATE_WIN_DEPS}/lib/libargon2.a")
    target_include_directories(hg_argon2 SYSTEM INTERFACE "${_inc}")
    target_link_libraries(hg_argon2 INTERFACE "${HUSHGATE_WIN_DEPS}/lib/libargon2.a")
  endif()
  # Windows has no libcurl here: the HTTPS client is WinHTTP.
  target_link_libraries(hg_curl INTERFACE winhttp)
  if(HUSHGATE_TESTS)
    # GoogleTest built for MinGW by cmake/win-deps.sh, under the names FindGTest gives on Linux.
    foreach(lib gtest gtest_main gmock)
      if(NOT EXISTS "${HUSHGATE_WIN_DEPS}/lib/lib${lib}.a")
        message(FATAL_ERROR "lib${lib}.a missing in ${HUSHGATE_WIN_DEPS}: run cmake/win-deps.sh")
      endif()
      add_library(GTest::${lib} STATIC IMPORTED)
      set_target_properties(GTest::${lib} PROPERTIES
        IMPORTED_LOCATION "${HUSHGATE_WIN_DEPS}/lib/lib${lib}.a"
        INTERFACE_INCLUDE_DIRECTORIES "${_inc}")
    endforeach()
    set_target_properties(GTest::gtest_main GTest::gmock PROPERTIES INTERFACE_LINK_LIBRARIES GTest::gtest)
  endif()
else()
  find_package(Threads REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(PkgConfig REQUIRED)
  find_path(BOOST_ASIO_INCLUDE_DIR boost/asio.hpp REQUIRED)
  target_include_directories(hg_asio SYSTEM INTERFACE "${BOOST_ASIO_INCLUDE_DIR}")
  target_compile_definitions(hg_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(hg_asio INTERFACE Threads::Threads)
  # Debian's libcpp-httplib is a shared library built with OpenSSL: a program linked with it
  # maps the whole TLS stack. The single header compiled into each program needs nothing.
  _hg_cache_dir(HUSHGATE_HTTPLIB httplib
                "Folder with cpp-httplib's single header httplib.h (cmake/httplib-header.sh)")
  if(NOT EXISTS "${HUSHGATE_HTTPLIB}/httplib.h")
    message(STATUS "Preparing ${HUSHGATE_HTTPLIB}/httplib.h (cmake/httplib-header.sh)")
    execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/httplib-header.sh" "${HUSHGATE_HTTPLIB}"
                    RESULT_VARIABLE _httplib_rc)
    if(NOT _httplib_rc EQUAL 0 OR NOT EXISTS "${HUSHGATE_HTTPLIB}/httplib.h")
      message(FATAL_ERROR "httplib.h missing in ${HUSHGATE_HTTPLIB}: run tools/deps.sh")
    endif()
  endif()
  target_include_directories(hg_httplib SYSTEM BEFORE INTERFACE "${HUSHGATE_HTTPLIB}")
  target_link_libraries(hg_httplib INTERFACE Threads::Threads)
  # Header-only, as on Windows: libfmt.so would bring the shared libstdc++ back into
  # HushgateService, which links libstdc++ statically (see src/cmd/hushgate).
  target_link_libraries(hg_fmt INTERFACE fmt::fmt-header-only)
  target_link_libraries(hg_json INTERFACE nlohmann_json::nlohmann_json)
  pkg_check_modules(SODIUM IMPORTED_TARGET libsodium)
  if(SODIUM_FOUND)
    target_link_libraries(hg_sodium INTERFACE PkgConfig::SODIUM)
  endif()
  pkg_check_modules(ARGON2 IMPORTED_TARGET libargon2)
  if(ARGON2_FOUND)
    target_link_libraries(hg_argon2 INTERFACE PkgConfig::ARGON2)
  endif()
  # Headers only: os::HttpClient loads libcurl.so.4 on its first request, so that a program
  # which never makes one does not map libcurl's TLS stack.
  pkg_check_modules(CURL libcurl)
  if(CURL_FOUND)
    target_include_directories(hg_curl SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
    target_link_libraries(hg_curl INTERFACE ${CMAKE_DL_LIBS})
  endif()
  if(HUSHGATE_TESTS)
    find_package(GTest REQUIRED)
    find_package(benchmark REQUIRED)
    find_package(OpenSSL REQUIRED)
    _hg_interface(httplib_tls)
    target_include_directories(hg_httplib_tls SYSTEM BEFORE INTERFACE "${HUSHGATE_HTTPLIB}")
    target_compile_definitions(hg_httplib_tls INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
    target_link_libraries(hg_httplib_tls INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  endif()
endif()

# httplib's classes change layout with CPPHTTPLIB_OPENSSL_SUPPORT: one executable must not
# compile the header both ways. CMake refuses to configure a target that links both variants.
foreach(_variant httplib httplib_tls)
  if(TARGET hg_${_variant})
    set_property(TARGET hg_${_variant} PROPERTY INTERFACE_HUSHGATE_HTTPLIB_VARIANT ${_variant})
    set_property(TARGET hg_${_variant} APPEND PROPERTY
                 COMPATIBLE_INTERFACE_STRING HUSHGATE_HTTPLIB_VARIANT)
  endif()
endforeach()
