# The site's content: every Markdown file below QM_CONTENT_DIR compiled by tools/content into a
# C++ unit of its own (its HTML as fixed text), plus one small index unit (the site's tables,
# feeds and sitemap), all in the build tree. A change of one file reruns its own step; the index
# step reruns only when what it reads of a file (front matter, links, heading ids) changed.
set(QM_CONTENT_DIR content CACHE STRING
    "Folder of the site's Markdown pages (relative to the source tree, or absolute)")
option(QM_CONTENT_DRAFTS "Compile in the pages marked draft (the dev preset sets this)" OFF)
# The codes of translate::New, the default first.
set(QM_CONTENT_LANGUAGES de,en)

cmake_path(ABSOLUTE_PATH QM_CONTENT_DIR BASE_DIRECTORY ${CMAKE_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE QM_CONTENT_ROOT)
string(REGEX REPLACE "/$" "" QM_CONTENT_ROOT ${QM_CONTENT_ROOT})
# A mistyped folder would build the placeholder site without a word.
if(NOT IS_DIRECTORY ${QM_CONTENT_ROOT})
  message(FATAL_ERROR "QM_CONTENT_DIR: ${QM_CONTENT_ROOT} is no folder")
endif()
# Errors name files as the owner knows them: below the source tree relative to it.
file(RELATIVE_PATH QM_CONTENT_SHOWN ${CMAKE_SOURCE_DIR} ${QM_CONTENT_ROOT})
if(QM_CONTENT_SHOWN MATCHES "^\\.\\./" OR QM_CONTENT_SHOWN STREQUAL "")
  set(QM_CONTENT_SHOWN ${QM_CONTENT_ROOT})
endif()
file(GLOB_RECURSE QM_CONTENT_FILES CONFIGURE_DEPENDS ${QM_CONTENT_ROOT}/*.md)
# Content mode: the folder holds a page, not only the homes' texts. The build's index tells the
# server the same (content::Site::Enabled); this one decides what the static set holds.
set(QM_CONTENT_MODE OFF)
foreach(file IN LISTS QM_CONTENT_FILES)
  get_filename_component(name ${file} NAME)
  if(NOT name MATCHES "^_index\\.")
    set(QM_CONTENT_MODE ON)
  endif()
endforeach()
file(GLOB QM_CONTENT_COMPILER CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/content/*.py)
list(FILTER QM_CONTENT_COMPILER EXCLUDE REGEX "_test\\.py$")
list(APPEND QM_CONTENT_COMPILER ${CMAKE_SOURCE_DIR}/tools/templates/output.py ${CMAKE_SOURCE_DIR}/tools/templates/source.py)
set(QM_CONTENT_OUT ${CMAKE_BINARY_DIR}/generated/content)

function(qm_content target)
  set(drafts "")
  if(QM_CONTENT_DRAFTS)
    set(drafts --drafts)
  endif()
  set(compile ${QM_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/content/compile.py --root ${CMAKE_SOURCE_DIR}
              --content ${QM_CONTENT_SHOWN} --out ${QM_CONTENT_OUT} --languages ${QM_CONTENT_LANGUAGES})
  set(facts "")
  set(steps "")
  set(pages "")
  foreach(file IN LISTS QM_CONTENT_FILES)
    file(RELATIVE_PATH rel ${QM_CONTENT_ROOT} ${file})
    string(REGEX REPLACE "\\.md$" "" stem ${rel})
    set(out ${QM_CONTENT_OUT}/pages/${stem})
    add_custom_command(
      OUTPUT ${out}.cpp
      BYPRODUCTS ${out}.json
      COMMAND ${compile} page ${drafts} ${rel}
      DEPENDS ${file} ${QM_CONTENT_COMPILER}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "Compiling content ${QM_CONTENT_SHOWN}/${rel}"
      VERBATIM)
    list(APPEND pages ${out}.cpp)
    list(APPEND facts ${out}.json)
    # Ninja rereads a by-product's time after its step (restat), so the index waits on the facts
    # alone and a change of text that leaves them as they were does not rerun it; Make knows no
    # rule for a by-product, so there the index waits on the step's output.
    if(CMAKE_GENERATOR MATCHES "Ninja")
      list(APPEND steps ${out}.json)
    else()
      list(APPEND steps ${out}.cpp)
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${QM_CONTENT_OUT}/index.cpp
    COMMAND ${compile} index ${drafts} ${facts}
    DEPENDS ${steps} ${QM_CONTENT_COMPILER} ${CMAKE_SOURCE_DIR}/web/static/robots.txt
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Indexing content ${QM_CONTENT_SHOWN}"
    VERBATIM)
  target_sources(${target} PRIVATE ${QM_CONTENT_OUT}/index.cpp)
  # The pages' units stand in no archive: the program links their objects as they are. With a
  # thousand pages, writing the archive and its symbol index anew after a save of one page took
  # 1.2 s, longer than the whole rest of the rebuild. They include nothing, so the precompiled
  # header would cost each ten times its compile.
  if(pages)
    add_library(${target}_pages OBJECT ${pages})
    set_target_properties(${target}_pages PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    set_source_files_properties(${pages} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    target_link_libraries(${target} INTERFACE $<TARGET_OBJECTS:${target}_pages>)
    add_dependencies(${target} ${target}_pages)
  endif()
endfunction()
