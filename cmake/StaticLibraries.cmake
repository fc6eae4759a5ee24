# Small libraries that every run of zedod links, taken from their Debian
# static archives: their code becomes part of the program instead of shared
# objects that the dynamic loader finds, maps, relocates and faults in at each
# start (a few dozen page faults each, tens of microseconds apiece on a virtual
# machine). Their headers are in the system paths. The modules opened on first
# use (platform/os/module.h) link none of these; where a module's own
# libraries load a shared copy of one (libcurl's GnuTLS loads Nettle), the two
# copies never meet: the program exports none of its symbols, and no object
# made by one copy is handed to the other.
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
