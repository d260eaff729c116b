# qm_templates(TARGET DIR)
# Compiles every template file DIR/*.html into the component it makes (tools/templates), adds
# the generated sources to TARGET and puts the folder of the generated headers on its include
# path, so that web/pages/page.html gives the header "web/pages/page.h". The generated files go
# to the build tree only. Each template is one build step, rerun when the template, a template
# whose component it renders, or the compiler changes. Its source is the step's output; its
# header a by-product, rewritten only when its text changes, so that changing a template's
# markup recompiles that template's source alone and not what includes its header.
set(QM_TEMPLATES_OUT ${CMAKE_BINARY_DIR}/generated)
find_program(QM_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
file(GLOB QM_TEMPLATE_COMPILER CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/templates/*.py)
list(FILTER QM_TEMPLATE_COMPILER EXCLUDE REGEX "_test\\.py$")

function(qm_templates target dir)
  file(GLOB templates CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.html)
  foreach(template IN LISTS templates)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${template})
    string(REGEX REPLACE "\\.html$" "" stem ${rel})
    set(out_h ${QM_TEMPLATES_OUT}/${stem}.h)
    set(out_cpp ${QM_TEMPLATES_OUT}/${stem}.cpp)
    add_custom_command(
      OUTPUT ${out_cpp}
      BYPRODUCTS ${out_h}
      COMMAND ${QM_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/templates/compile.py --root ${CMAKE_SOURCE_DIR}
              --out ${QM_TEMPLATES_OUT} --depfile ${out_cpp}.d ${rel}
      DEPENDS ${template} ${QM_TEMPLATE_COMPILER}
      DEPFILE ${out_cpp}.d
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "Compiling template ${rel}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out_cpp} ${out_h})
  endforeach()
  if(templates)
    target_include_directories(${target} PUBLIC ${QM_TEMPLATES_OUT})
  endif()
endfunction()
