# qm_embed(TARGET NAMESPACE FUNCTION BASE DIR [ENCODED EDIR])
# Compiles every file below BASE/DIR into TARGET. The generated source defines
#   std::span<const platform::embed::FileData> NAMESPACE::FUNCTION();
# with one entry per file, its path taken relative to BASE ("DIR/..."), and its entity tag. With
# ENCODED, BASE/EDIR mirrors BASE/DIR with precompressed forms: FILE.br and FILE.gz beside the
# path of each FILE, compiled in as that file's Brotli and gzip forms (each with a tag of its
# own) and never as files of their own. Changing a file rebuilds the table; adding or removing
# one is picked up by the next build through the glob.
set(QM_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/generate.cmake)

function(qm_embed target namespace function base dir)
  cmake_parse_arguments(PARSE_ARGV 5 arg "" "ENCODED" "")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${base}/${dir}/*)
  set(encodedFiles "")
  if(arg_ENCODED)
    file(GLOB_RECURSE encodedFiles CONFIGURE_DEPENDS LIST_DIRECTORIES false ${base}/${arg_ENCODED}/*)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed/${target}_${function}.cpp)
  set(rel "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH r ${base} ${f})
    list(APPEND rel ${r})
  endforeach()
  # The list travels as one argument; "|" cannot clash, since no embedded path holds one.
  list(JOIN rel "|" joined)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DBASE=${base} -DFILES=${joined} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -DDIR=${dir} -DENCODED=${arg_ENCODED} -P ${QM_EMBED_GENERATOR}
    DEPENDS ${files} ${encodedFiles} ${QM_EMBED_GENERATOR}
    COMMENT "Embedding ${dir} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
