# Newer protobuf generators write a float whenever its bits are non-zero, so
# -0.0 reached the wire; the format treats every float equal to 0 as absent.
file(READ ${FILE} text)
string(REGEX REPLACE "if \\(raw_([A-Za-z0-9_]+) != 0\\)" "if (tmp_\\1 != 0)" text "${text}")
file(WRITE ${FILE} "${text}")
