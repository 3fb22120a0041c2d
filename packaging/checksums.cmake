# cmake -DDIR=dir -DOUT=file -DFILES=a,b -P checksums.cmake
# Writes sha256sum-style lines for FILES (names relative to DIR) to OUT.
string(REPLACE "," ";" FILES "${FILES}")
set(text "")
foreach(f IN LISTS FILES)
  file(SHA256 "${DIR}/${f}" sum)
  string(APPEND text "${sum}  ${f}\n")
endforeach()
file(WRITE "${OUT}" "${text}")
