# The static set: every file under web/static is compiled into this library (see resource.h),
# each with the Brotli and gzip forms that scripts/assets.sh put in web/precompressed.
# The pictures of web/static/images belong to the content pages: the placeholder site (no page in
# the content folder, cmake/content.cmake) serves the set without them, unless QM_EMBED_IMAGES
# asks for them (the benchmarks' large pictures).
include(${CMAKE_SOURCE_DIR}/platform/embed/embed.cmake)
option(QM_EMBED_IMAGES "Compile web/static/images in also while the content folder holds no page" OFF)
set(exclude "")
if(NOT QM_CONTENT_MODE AND NOT QM_EMBED_IMAGES)
  set(exclude EXCLUDE "static/images/")
endif()
qm_embed(${QM_PACKAGE} web::generated staticFiles ${QM_PACKAGE_DIR} static ENCODED precompressed ${exclude})

if(QM_BUILD_TESTS)
  # The committed files must be what scripts/assets.sh makes from the pinned packages, the icon's
  # SVG and the templates; the check regenerates them into a temporary folder and compares.
  add_test(NAME web.assets_reproducible
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-assets.sh
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(web.assets_reproducible PROPERTIES LABELS assets)
endif()
