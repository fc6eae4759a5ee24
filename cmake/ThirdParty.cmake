# Sources fetched by scripts/install-deps.sh from pinned, checksum-verified
# npm tarballs into third_party/ (not tracked).
set(ZEDOD_THIRD_PARTY ${PROJECT_SOURCE_DIR}/third_party)
set(TS_LIB ${ZEDOD_THIRD_PARTY}/tree-sitter/vendor/tree-sitter/lib)
set(TS_BASH ${ZEDOD_THIRD_PARTY}/tree-sitter-bash/src)
if(NOT EXISTS ${TS_LIB}/src/lib.c OR NOT EXISTS ${TS_BASH}/parser.c)
  message(FATAL_ERROR "tree-sitter sources missing: run scripts/install-deps.sh")
endif()

add_library(tree_sitter STATIC ${TS_LIB}/src/lib.c)
target_include_directories(tree_sitter SYSTEM PUBLIC ${TS_LIB}/include PRIVATE ${TS_LIB}/src)
target_compile_definitions(tree_sitter PRIVATE _DEFAULT_SOURCE)

add_library(tree_sitter_bash STATIC ${TS_BASH}/parser.c ${TS_BASH}/scanner.c)
target_include_directories(tree_sitter_bash PRIVATE ${TS_BASH})
target_link_libraries(tree_sitter_bash PUBLIC tree_sitter)

# simdjson from its single-file release, compiled once here and linked into
# the program (Debian ships it only as a shared library, which every start
# would load, and which brought libstdc++ in with it). Its run-time dispatch
# picks the widest kernel the processor has. Its header is a system one, so
# the warnings of the files that include it stay about our own code.
set(SIMDJSON_SRC ${ZEDOD_THIRD_PARTY}/simdjson/src)
if(NOT EXISTS ${SIMDJSON_SRC}/simdjson.cpp)
  message(FATAL_ERROR "simdjson sources missing: run scripts/install-deps.sh")
endif()
add_library(zedod_simdjson STATIC ${SIMDJSON_SRC}/simdjson.cpp)
target_include_directories(zedod_simdjson SYSTEM PUBLIC ${SIMDJSON_SRC})
target_compile_definitions(zedod_simdjson PUBLIC SIMDJSON_THREADS_ENABLED=1)
target_link_libraries(zedod_simdjson PUBLIC Threads::Threads)
add_library(simdjson::simdjson ALIAS zedod_simdjson)

# Boost.Asio and Beast, compiled once here instead of inline in every source
# that includes them (their non-template parts are most of a clean build's
# cost for those files). Every target whose sources include Asio or Beast must
# link zedod::asio, which carries the definitions that switch the headers to
# separate compilation: a translation unit without them would define the
# same functions again, inline.
find_package(Boost 1.74 REQUIRED)
add_library(zedod_asio STATIC ${PROJECT_SOURCE_DIR}/cmake/asio.cpp)
target_compile_definitions(zedod_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION
                                             BOOST_BEAST_SEPARATE_COMPILATION)
# Its TLS parts call OpenSSL through zedod_platform_tls, which opens OpenSSL
# only when a TLS stream is first made.
target_link_libraries(zedod_asio PUBLIC Boost::headers zedod_platform_tls Threads::Threads)
add_library(zedod::asio ALIAS zedod_asio)

# Sources whose code is mostly Asio's and Beast's composed operations: at -O0
# UBSan's checks double the code generated for them (a minute of compiler time
# a file) while AddressSanitizer, which stays on, does the checking that
# matters for them. Call from the folder that owns the sources.
function(zedod_asio_sources)
  if(ZEDOD_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -fno-sanitize=undefined)
  endif()
endfunction()
