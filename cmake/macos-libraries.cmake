# The libraries of the macOS cross-build (cmake/zig-macos.cmake). Debian's header-
# only libraries are used from /usr/include through a folder that holds only them
# (the rest of /usr/include is Linux's libc); what Debian ships compiled is built
# into the program instead: Boost.URL from its sources, cpp-httplib from the full
# header of Debian's source package, OpenSSL as static libraries (scripts/macos-deps).
set(_headers ${PROJECT_BINARY_DIR}/target-headers)
file(MAKE_DIRECTORY ${_headers})
foreach(_name CLI nlohmann toml++ spdlog fmt boost)
  if(NOT EXISTS /usr/include/${_name})
    message(FATAL_ERROR "/usr/include/${_name} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${_name} ${_headers}/${_name} SYMBOLIC)
endforeach()
set(_httplib ${STELVANE_MACOS_CACHE}/src/cpp-httplib/httplib.h)
if(NOT EXISTS ${_httplib})
  message(FATAL_ERROR "${_httplib} is missing: run scripts/macos-deps")
endif()
file(CREATE_LINK ${_httplib} ${_headers}/httplib.h SYMBOLIC)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${STELVANE_MACOS_CACHE}/openssl-${STELVANE_MACOS_ARCH})
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)

add_library(target_headers INTERFACE)
target_include_directories(target_headers SYSTEM INTERFACE ${_headers})
add_library(CLI11::CLI11 ALIAS target_headers)
add_library(nlohmann_json::nlohmann_json ALIAS target_headers)

add_library(boost_url STATIC ${PROJECT_SOURCE_DIR}/cmake/macos/boost_url.cpp)
target_link_libraries(boost_url PUBLIC target_headers)
target_compile_definitions(boost_url PUBLIC BOOST_URL_STATIC_LINK)
add_library(Boost::url ALIAS boost_url)

add_library(httplib_lib INTERFACE)
target_link_libraries(httplib_lib INTERFACE target_headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(httplib_lib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
