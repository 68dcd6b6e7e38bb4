# Embeds files in the executable as byte arrays.
#
# Configure mode: brenlow_embed(<target> <namespace-free symbol prefix> <files...>) adds a static library
# <target> whose generated sources define, for every file, `extern const unsigned char <prefix>_<stem>[]`
# and `extern const std::size_t <prefix>_<stem>_size` (stem: the file name without extension, with every
# character that is not a letter or digit turned into "_", lower-cased).
#
# Script mode (called by the build): cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 64 bytes per line keeps the generated file readable and the compiler's lines short.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){64})" "\\1\n" bytes "${bytes}")
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from ${INPUT}; do not edit.\n"
    "#include <cstddef>\n"
    "namespace brenlow::assets {\n"
    "extern const unsigned char ${SYMBOL}[];\n"
    "extern const std::size_t ${SYMBOL}_size;\n"
    "alignas(16) const unsigned char ${SYMBOL}[] = {\n${bytes}\n0x00};\n"
    "const std::size_t ${SYMBOL}_size = ${size};\n"
    "}\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(BRENLOW_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(brenlow_embed target prefix)
  set(sources)
  foreach(file ${ARGN})
    get_filename_component(stem ${file} NAME_WE)
    string(MAKE_C_IDENTIFIER "${stem}" stem)
    string(TOLOWER "${stem}" stem)
    set(symbol ${prefix}_${stem})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol} -P ${BRENLOW_EMBED_SCRIPT}
      DEPENDS ${file} ${BRENLOW_EMBED_SCRIPT}
      COMMENT "Embedding ${file}"
      VERBATIM)
    list(APPEND sources ${out})
  endforeach()
  add_library(${target} STATIC ${sources})
endfunction()
