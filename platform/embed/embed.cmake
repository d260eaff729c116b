# qm_embed(TARGET NAMESPACE FUNCTION BASE DIR [ENCODED EDIR] [EXCLUDE REGEX])
# Compiles every file below BASE/DIR into TARGET. A generated source defines
#   std::span<const platform::embed::FileData> NAMESPACE::FUNCTION();
# with one entry per file, its path taken relative to BASE ("DIR/..."), and its entity tag. With
# ENCODED, BASE/EDIR mirrors BASE/DIR with precompressed forms: FILE.br and FILE.gz beside the
# path of each FILE, compiled in as that file's Brotli and gzip forms (each with a tag of its
# own) and never as files of their own. With EXCLUDE, files whose path relative to BASE matches
# that regular expression from its start are left out.
#
# Each file and each form is a build unit of its own: a source of a few lines whose assembler
# block takes the bytes in with .incbin, starting on a page boundary, so that a body's bytes fill
# pages of their own: sending one reads the fewest pages for its size and no page of another. A small
# step per file writes its size and tag; the table is made from those alone. Changing a file
# reassembles its unit and regenerates the table; adding or removing one is picked up by the
# next build through the glob, and compiles only the new unit and the table.
set(QM_EMBED_DIR ${CMAKE_CURRENT_LIST_DIR})

# Sets <out> to the name of the unit's symbol for a path; the same path keeps its name, so adding
# a file leaves the other units as they are.
function(qm_embed_symbol out target function rel)
  string(MD5 hash "${target}/${function}/${rel}")
  string(SUBSTRING "${hash}" 0 16 hash)
  set(${out} qm_embed_${hash} PARENT_SCOPE)
endfunction()

# Adds the unit and the size-and-tag step of one file to target; appends the step's output to
# the list entries in the caller's scope.
function(qm_embed_unit target dir path symbol)
  set(unit ${dir}/${symbol}.cpp)
  string(REPLACE "\\" "\\\\" quoted "${path}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  set(QM_EMBED_SYMBOL ${symbol})
  set(QM_EMBED_PATH ${quoted})
  # Written only when its text changes, which is never for a file's new bytes: those reach the
  # unit through OBJECT_DEPENDS, since the compiler does not list an .incbin among the includes.
  configure_file(${QM_EMBED_DIR}/unit.cpp.in ${unit} @ONLY)
  set_source_files_properties(${unit} PROPERTIES OBJECT_DEPENDS ${path} SKIP_PRECOMPILE_HEADERS ON
                                                 GENERATED ON)
  target_sources(${target} PRIVATE ${unit})
  set(entry ${dir}/${symbol}.entry)
  add_custom_command(
    OUTPUT ${entry}
    COMMAND ${CMAKE_COMMAND} -DIN=${path} -DOUT=${entry} -P ${QM_EMBED_DIR}/entry.cmake
    DEPENDS ${path} ${QM_EMBED_DIR}/entry.cmake
    VERBATIM)
  set(entries ${entries} ${entry} PARENT_SCOPE)
endfunction()

function(qm_embed target namespace function base dir)
  cmake_parse_arguments(PARSE_ARGV 5 arg "" "ENCODED;EXCLUDE" "")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${base}/${dir}/*)
  list(SORT files)
  if(arg_ENCODED)
    # Globbed only so that a form added or removed configures again.
    file(GLOB_RECURSE encodedFiles CONFIGURE_DEPENDS LIST_DIRECTORIES false ${base}/${arg_ENCODED}/*)
  endif()
  set(unitDir ${CMAKE_CURRENT_BINARY_DIR}/embed/${target}_${function})
  set(out ${unitDir}/table.cpp)
  # One row per file for the table's generator: "path>symbol>br symbol>gzip symbol", an empty
  # symbol for a form that is not there; no embedded path holds a ">".
  set(rows "")
  set(entries "")
  set(symbols "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${base} ${f})
    # Matched against the relative path, so that no character of where the tree stands (a "+" in
    # "c++", say) takes part in the expression.
    if(arg_EXCLUDE AND rel MATCHES "^${arg_EXCLUDE}")
      continue()
    endif()
    qm_embed_symbol(symbol ${target} ${function} ${rel})
    qm_embed_unit(${target} ${unitDir} ${f} ${symbol})
    list(APPEND symbols ${symbol})
    set(row "${rel}>${symbol}")
    foreach(form br gz)
      set(formSymbol "")
      if(arg_ENCODED)
        string(LENGTH "${dir}" dirlen)
        string(SUBSTRING "${rel}" ${dirlen} -1 below)
        set(formPath ${base}/${arg_ENCODED}${below}.${form})
        if(EXISTS ${formPath})
          qm_embed_symbol(formSymbol ${target} ${function} ${arg_ENCODED}${below}.${form})
          qm_embed_unit(${target} ${unitDir} ${formPath} ${formSymbol})
          list(APPEND symbols ${formSymbol})
        endif()
      endif()
      string(APPEND row ">${formSymbol}")
    endforeach()
    list(APPEND rows "${row}")
  endforeach()
  # Units of files no longer there would only confuse whoever looks into the folder.
  file(GLOB stale ${unitDir}/qm_embed_*)
  foreach(f IN LISTS stale)
    get_filename_component(name ${f} NAME_WE)
    if(NOT name IN_LIST symbols)
      file(REMOVE ${f})
    endif()
  endforeach()
  # In a file written only when the set changes, so that a removed file, which makes no input
  # newer, regenerates the table all the same.
  list(JOIN rows "\n" joined)
  file(CONFIGURE OUTPUT ${unitDir}/rows.txt CONTENT "${joined}\n")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DDIR=${unitDir} -DNAMESPACE=${namespace} -DFUNCTION=${function}
            -P ${QM_EMBED_DIR}/generate.cmake
    DEPENDS ${unitDir}/rows.txt ${entries} ${QM_EMBED_DIR}/generate.cmake
    COMMENT "Embedding ${dir} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
