# qm_package(NAME DIR [DEPS ...] [TEST_DEPS ...])
# One library per source folder: every *.cpp in DIR except tests, benchmarks and fuzz targets.
# Tests beside the code (*_test.cpp) become the executable test_NAME, registered with CTest;
# TEST_DEPS are what only those tests need, so the library does not link them.
# A folder that needs more (generated sources, say) keeps it in DIR/package.cmake, included
# after the library exists.
function(qm_package name dir)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  add_library(${name} STATIC ${srcs} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${PKG_DEPS})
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
