# Turns one file into a C++ source holding its bytes, so that the program
# never reads its assets from disk at run time.
#   cmake -DIN=<file> -DOUT=<source> -DNAME=<identifier> -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n"
"#include <cstddef>\n"
"namespace tarvo::assets {\n"
"extern const unsigned char ${NAME}[];\n"
"extern const std::size_t ${NAME}_size;\n"
"const unsigned char ${NAME}[] = {\n${bytes}\n0};\n"
"const std::size_t ${NAME}_size = ${size};\n"
"}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
