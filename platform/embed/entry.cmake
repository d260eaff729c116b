# Writes the size and entity tag of one embedded file, for the table (see embed.cmake).
#   cmake -DIN=file -DOUT=file.entry -P entry.cmake
# The tag is the start of the SHA-256 of the bytes, so it changes with the content and only with
# it.
cmake_minimum_required(VERSION 3.25)

file(SIZE ${IN} size)
file(SHA256 ${IN} sha)
string(SUBSTRING "${sha}" 0 20 sha)
file(WRITE ${OUT} "${size};${sha}")
