# Compiler launcher, linker and warning flags shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# mold links ELF only (the macOS cross-build links with zig's own linker).
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM AND NOT APPLE)
  add_link_options(-fuse-ld=mold)
endif()

# The sanitizer tree also checks the standard library's preconditions (indexes,
# front() of an empty container, iterator ranges) with libstdc++'s assertions.
# The sanitizer trees carry line tables only (-g1): a report's stack names the
# functions and lines, and the trees build and link in less time than with full
# debug information.
if(STELVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -D_GLIBCXX_ASSERTIONS -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer: it is a build of its own.
if(STELVANE_TSAN)
  if(STELVANE_SANITIZE OR STELVANE_FUZZ)
    message(FATAL_ERROR "STELVANE_TSAN cannot be combined with STELVANE_SANITIZE or STELVANE_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=thread)
endif()

# The fuzzing build: everything is instrumented for libFuzzer's coverage and the
# sanitizers; only the fuzz targets themselves link libFuzzer's main
# (STELVANE_FUZZ_ENGINE_OPTIONS, given to them by fuzz/CMakeLists.txt).
if(STELVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "STELVANE_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
set(STELVANE_FUZZ_ENGINE_OPTIONS -fsanitize=fuzzer)

function(stelvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wformat=2)
  if(STELVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Hardening of every build that ships (the default tree and the package tree):
# position-independent executables, full RELRO, stack protector, stack-clash
# protection, fortified libc calls and, on x86-64, control-flow protection.
# The sanitizer, ThreadSanitizer and fuzzing trees keep their own instrumentation
# and go without it. The link options hold for every executable; the compile
# options are given to the shipped code by stelvane_hardening (the program's
# library and its executables), so that tests and tools keep their objects.
# STELVANE_HARDENING=OFF exists only to measure what the hardening costs.
set(STELVANE_HARDENED OFF)
set(STELVANE_HARDENING_OPTIONS "")
if(STELVANE_HARDENING AND NOT STELVANE_SANITIZE AND NOT STELVANE_TSAN AND NOT STELVANE_FUZZ)
  set(STELVANE_HARDENED ON)
  include(CheckCXXSourceCompiles)
  # Level 3 needs the compiler's dynamic object sizes (GCC 12, clang 9).
  check_cxx_source_compiles("
    #include <cstddef>
    std::size_t size(char* p) { return __builtin_dynamic_object_size(p, 0); }
    int main() { char b[4]; return static_cast<int>(size(b)); }" STELVANE_HAVE_DYNAMIC_OBJECT_SIZE)
  if(STELVANE_HAVE_DYNAMIC_OBJECT_SIZE)
    set(_stelvane_fortify 3)
  else()
    set(_stelvane_fortify 2)
  endif()
  if(APPLE)
    # Mach-O executables are position-independent and bound by dyld as they are;
    # RELRO, stack-clash probes and glibc's fortification are ELF and glibc matters.
    list(APPEND STELVANE_HARDENING_OPTIONS -fstack-protector-strong -fPIE)
  else()
    # Fortification needs an optimising build: glibc warns (and -Werror fails) without it.
    list(APPEND STELVANE_HARDENING_OPTIONS
      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${_stelvane_fortify}>"
      -fstack-protector-strong -fstack-clash-protection -fPIE)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
      list(APPEND STELVANE_HARDENING_OPTIONS -fcf-protection=full)
    endif()
    add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>" -Wl,-z,relro -Wl,-z,now)
  endif()
endif()

function(stelvane_hardening target)
  target_compile_options(${target} PRIVATE ${STELVANE_HARDENING_OPTIONS})
endfunction()
