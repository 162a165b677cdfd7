# Writes the bytes of IN as a NUL-terminated char array SYM into OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n"
  "extern const char ${SYM}[];\nextern const unsigned long ${SYM}_size;\n"
  "const char ${SYM}[] = {\n${body}0x00};\n"
  "const unsigned long ${SYM}_size = ${size};\n")
