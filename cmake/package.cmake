# qm_package(NAME DIR [DEPS ...] [TEST_DEPS ...])
# One library per source folder: every *.cpp in DIR except tests, benchmarks and fuzz targets.
# Tests beside the code (*_test.cpp) become the executable test_NAME, registered with CTest;
# TEST_DEPS are what only those tests need, so the library does not link them.
# Template files (DIR/*.html) are compiled into the components they make (cmake/templates.cmake).
# A folder that needs more (generated sources, say) keeps it in DIR/package.cmake, included
# after the library exists.
#
# The packages form a graph without cycles, checked here rather than trusted to review: a
# package may name in DEPS only packages declared before it, so the order of the qm_package
# calls is an order in which each stands on earlier ones alone; and each quoted include of its
# sources and headers must come from its own folder or from a package in its DEPS. The folders
# themselves do not show the layers (internal/ holds packages below web/ and above it), so
# this is what keeps a layer from reaching up. The check runs when CMake configures, so on
# every fresh build (CI's included), not on each incremental one.
function(qm_package name dir)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  qm_check_includes(${name} ${dir} "${PKG_DEPS}")
  add_library(${name} STATIC ${srcs} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${PKG_DEPS})
  qm_templates(${name} ${dir})
  qm_use_pch(${name})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/package.cmake)
    set(QM_PACKAGE ${name})
    set(QM_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/${dir})
    include(${CMAKE_SOURCE_DIR}/${dir}/package.cmake)
  endif()
  if(QM_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp)
    if(tests)
      add_executable(test_${name} ${tests})
      target_link_libraries(test_${name} PRIVATE ${name} ${PKG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(test_${name} PRIVATE QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}." PROPERTIES LABELS unit)
    endif()
  endif()
endfunction()

# Fails the configure step when package NAME (folder DIR) includes a header of a package that
# is not among its DEPS, or names a DEPS package not yet declared. A template's {{header}} and
# {{include}} lines count as includes, and so does web/html/template.h, which the component
# compiled from it includes.
function(qm_check_includes name dir deps)
  set(allowed ${dir})
  foreach(dep IN LISTS deps)
    if(dep MATCHES "::")
      continue()  # an imported library (Boost, ICU, threads): not one of ours
    endif()
    get_property(dep_dir GLOBAL PROPERTY QM_PACKAGE_DIR_${dep})
    if(NOT dep_dir)
      message(FATAL_ERROR "package ${name} stands on ${dep}, which is not declared before it")
    endif()
    list(APPEND allowed ${dep_dir})
  endforeach()
  file(GLOB files ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.h)
  list(FILTER files EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  file(GLOB templates ${CMAKE_SOURCE_DIR}/${dir}/*.html)
  foreach(file IN LISTS files templates)
    file(STRINGS ${file} lines REGEX "^(#include|{{header|{{include) \"")
    if(file IN_LIST templates)
      list(APPEND lines "#include \"web/html/template.h\"")
    endif()
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*" "\\1" header "${line}")
      get_filename_component(header_dir ${header} DIRECTORY)
      if(NOT header_dir IN_LIST allowed)
        file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${file})
        message(FATAL_ERROR "${shown} includes ${header}, but package ${name} does not stand on "
                            "the package in ${header_dir}: add it to DEPS, or move the code")
      endif()
    endforeach()
  endforeach()
  set_property(GLOBAL PROPERTY QM_PACKAGE_DIR_${name} ${dir})
endfunction()
