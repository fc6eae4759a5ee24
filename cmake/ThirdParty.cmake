# C sources fetched by scripts/install-deps.sh from pinned, checksum-verified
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
