# Small libraries that every run of zedod links (RE2, yaml-cpp, cmark-gfm,
# utf8proc, Nettle, zlib), taken from their Debian static archives: their code
# becomes part of the program instead of shared objects that the dynamic
# loader finds, maps and relocates at each start, at several page faults each
# (tens of microseconds apiece on a virtual machine). Their headers are in the
# system paths. The modules opened on first use (platform/os/module.h) link
# none of these; where a module's own libraries load a shared copy of one
# (libcurl loads zlib, and Nettle under GnuTLS), the two copies never meet:
# the program exports none of their symbols, and no object made by one copy
# is handed to the other. The same holds for the C++ runtime, which the
# program links statically too (src/CMakeLists.txt, with the check after each
# link that it exports no C++ symbol), and for simdjson, built from source
# (cmake/ThirdParty.cmake).
function(zedod_static_library name archive)
  string(MAKE_C_IDENTIFIER "ZEDOD_STATIC_${name}" var)
  find_library(${var} NAMES ${archive} REQUIRED)
  add_library(zedod::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(zedod::${name} PROPERTIES IMPORTED_LOCATION ${${var}}
                                                  INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

zedod_static_library(re2 libre2.a Threads::Threads)
zedod_static_library(yaml_cpp libyaml-cpp.a)
zedod_static_library(cmark_gfm libcmark-gfm.a)
zedod_static_library(cmark_gfm_extensions libcmark-gfm-extensions.a zedod::cmark_gfm)
zedod_static_library(utf8proc libutf8proc.a)
zedod_static_library(nettle libnettle.a)
zedod_static_library(zlib libz.a)

# fmt and spdlog ship no static archives; their compiled parts are built here
# from the packages' headers (cmake/fmt.cpp, cmake/spdlog.cpp). Their users
# keep the packages' own definitions: FMT_SHARED and SPDLOG_SHARED_LIB only
# give the API default visibility, which every symbol of an executable has
# anyway, so every other file compiles exactly as with the shared libraries.
add_library(zedod_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt.cpp)
target_compile_definitions(zedod_fmt PUBLIC FMT_SHARED)
add_library(zedod::fmt ALIAS zedod_fmt)
add_library(zedod_spdlog STATIC ${PROJECT_SOURCE_DIR}/cmake/spdlog.cpp)
target_compile_definitions(zedod_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL
                                               SPDLOG_SHARED_LIB)
target_link_libraries(zedod_spdlog PUBLIC zedod_fmt Threads::Threads)
add_library(zedod::spdlog ALIAS zedod_spdlog)
