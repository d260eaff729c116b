# The static set: every file under web/static is compiled into this library (see resource.h),
# each with the Brotli and gzip forms that scripts/assets.sh put in web/precompressed.
include(${CMAKE_SOURCE_DIR}/platform/embed/embed.cmake)
qm_embed(${QM_PACKAGE} web::generated staticFiles ${QM_PACKAGE_DIR} static ENCODED precompressed)

if(QM_BUILD_TESTS)
  # The committed files must be what scripts/assets.sh makes from the pinned packages, the icon's
  # SVG and the templates; the check regenerates them into a temporary folder and compares.
  add_test(NAME web.assets_reproducible
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-assets.sh
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(web.assets_reproducible PROPERTIES LABELS assets)
endif()
