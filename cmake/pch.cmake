# With QM_PCH (the dev preset sets it), every package compiles against one precompiled header of
# the standard library headers the sources use most. Parsing those is most of the time a
# template's translation unit takes at -O0 (about 1 s of 1.2 s for a page), so an edited page
# rebuilds in a quarter of that. Only standard headers go in: a project header in it would let
# a package use what it does not include, past the layering check of package.cmake.
# Every package shares the compile flags, so one header serves them all (REUSE_FROM).
if(QM_PCH)
  add_library(qm_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_precompile_headers(qm_pch PRIVATE
    <algorithm> <array> <atomic> <charconv> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib>
    <cstring> <functional> <limits> <map> <memory> <memory_resource> <mutex> <new> <optional>
    <span> <string> <string_view> <utility> <vector>)
endif()

# Makes TARGET compile against the shared header, when there is one.
function(qm_use_pch target)
  if(QM_PCH)
    target_precompile_headers(${target} REUSE_FROM qm_pch)
  endif()
endfunction()
